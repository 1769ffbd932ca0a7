#include "SorvexCore/Scripting/PythonSession.h"

#include "SorvexCore/Foundation/ResourceBundle.h"

namespace sorvex {

const std::optional<std::filesystem::path>& PythonSession::bridgeResourceDirectory() {
  static const std::optional<std::filesystem::path> folder = []() -> std::optional<std::filesystem::path> {
    const auto& bundle = SorvexResources::bundle();
    if (!bundle) return std::nullopt;
    return bundle->resourcePath("Scripting");
  }();
  return folder;
}

}  // namespace sorvex
