#pragma once

#include <filesystem>
#include <optional>

namespace sorvex {

// The long-lived Python bridge of the file manager. For now only where its scripts live.
class PythonSession {
 public:
  // The "Scripting" folder of the core's resource bundle, looked up once; none when the bundle
  // has no such folder. The plugin host script of sorvex-plugin lives there too.
  static const std::optional<std::filesystem::path>& bridgeResourceDirectory();
};

}  // namespace sorvex
