// libFuzzer target: theme files. The input is a child theme and, after a line "---", the parent
// every "inherits" name resolves to, so that merging and the legacy tokens are read as well.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "SorvexCore/Themes/ThemeLoader.h"
#include "SorvexCore/Themes/ThemeValidator.h"

using namespace sorvex;
using sorvex::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view child = text;
  std::optional<ThemeLoader::RawTheme> parent;
  if (auto cut = text.find("\n---\n"); cut != std::string_view::npos) {
    child = text.substr(0, cut);
    if (auto raw = ThemeLoader::dictionary(text.substr(cut + 5))) parent = std::move(*raw);
  }
  ThemeLoader loader([&](const std::string&) { return parent; });
  auto theme = loader.loadData(child);
  if (!theme) {
    (void)theme.error();
    return 0;
  }
  for (const auto& issue : ThemeValidator().validate(*theme)) require(!issue.message.empty(), "issues say what");
  return 0;
}
