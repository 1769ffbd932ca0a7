#pragma once

#include <array>
#include <expected>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "SorvexCore/Scripting/ScriptHost.h"

namespace sorvex {

// Turns one named host method with its JSON parameters into one ScriptHost call and its reply.
class ScriptHostDispatcher {
 public:
  ScriptHostDispatcher() = delete;

  using Reply = std::function<void(std::expected<nlohmann::json, ScriptHostError>)>;

  static constexpr std::array<std::string_view, 14> methods = {
      "panel.state", "panel.cd",   "panel.mark",   "panel.refresh", "files.copy", "files.move", "files.trash",
      "files.rename", "files.open", "files.view", "archive.pack",  "share",      "ui.ask",     "ui.notify"};

  // False for a method not in `methods`: nothing is called, `completion` never runs. Otherwise the
  // host is called on this thread and `completion` runs where the host completes. Missing or
  // mistyped parameters take their defaults; a path parameter holding a NUL byte is refused
  // without calling the host.
  static bool dispatch(std::string_view method, const nlohmann::json& params, ScriptHost& host, Reply completion);
};

}  // namespace sorvex
