// The one exchange of a run after "initialize": a command, or an MCP plugin's tools.
#include <algorithm>
#include <system_error>

#include "SorvexCore/Foundation/JSONValue.h"
#include "sorvex-plugin/Output.h"
#include "sorvex-plugin/Runner.h"

namespace sorvex::plugintool {

namespace fs = std::filesystem;
using Node = Runner::Node;

namespace {

constexpr double kToolsListTimeout = 30;
constexpr double kToolsCallTimeout = 60;

// Used for the final line when a command or tool call fails, e.g. code -32001 gives "← error
// -32001: " and the message.
std::string errorLine(const PluginRPCError& error) {
  return "← error " + std::to_string(error.code) + ": " + error.message;
}

// With no app there are no real panels: runCommand() makes up two that differ only in side and
// share the runner's current folder.
Node panel(std::string_view side, const std::string& cwd) {
  return Node{{"side", side}, {"cwd", cwd}, {"is_virtual", false}};
}

// Every element an object with its "name" and "description" shown; the list is refused otherwise.
bool isToolList(const Node& result) {
  // {"tools": []} passes and ends as "0 tools"; {"tools": [1]} is refused before the loop in
  // runTools() can reach the number.
  if (!result.is_object()) return false;
  auto tools = result.find("tools");
  return tools != result.end() && tools->is_array() &&
         std::all_of(tools->begin(), tools->end(), [](const Node& tool) { return tool.is_object(); });
}

// The fallback covers both a missing member and one of another type, so get() is reached only for
// a string and cannot throw.
std::string textMember(const Node& object, const char* key, std::string fallback) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

}  // namespace

void Runner::runCommand() {
  auto wanted = o_.value("command");
  const auto& commands = manifest_.commands;
  auto chosen = std::find_if(commands.begin(), commands.end(),
                             [&](const PluginManifest::Command& command) { return wanted && command.id == *wanted; });
  // An absent or unknown "--command" falls back to the manifest's first command, so the error
  // below appears only when the manifest lists none.
  if (chosen == commands.end()) chosen = commands.begin();
  if (chosen == commands.end()) {
    finish("the manifest has no command " + wanted.value_or(""), 1);
    // finish() only schedules the exit and comes back, so without this return the end iterator
    // would be dereferenced below.
    return;
  }

  Node selection = Node::array();
  for (const std::string& path : o_.all("select")) selection.push_back(entry(path));
  // The first selected entry doubles as the cursor; with nothing selected the cursor is null.
  Node cursor = selection.empty() ? Node(nullptr) : selection.front();
  std::error_code error;
  std::string cwd = fs::current_path(error).native();

  // The selection is copied in, not moved, because its size is still printed below.
  Dictionary params{
      {"command", chosen->id},
      {"id", manifest_.commandID(chosen->id).rawValue},
      {"selection", selection},
      {"cursor", std::move(cursor)},
      {"trigger", "user"},
      {"panels", {{"active", panel("left", cwd)}, {"other", panel("right", cwd)}}},
      {"settings", settingsObject()},
  };
  out("→ commands/execute " + chosen->id + " (" + std::to_string(selection.size()) + " selected)");
  // No limit is passed for this request; the overall time-out armed in start() still ends the run,
  // with status 3.
  connection_->request("commands/execute", std::move(params), std::nullopt, [this](PluginConnection::Result result) {
    if (result) {
      finish("← result " + json(*result), 0);
    } else {
      finish(errorLine(result.error()), 1);
    }
  });
}

void Runner::runTools() {
  out("→ tools/list");
  connection_->request("tools/list", {}, kToolsListTimeout, [this](PluginConnection::Result result) {
    if (!result) {
      finish("tools/list failed: error " + std::to_string(result.error().code) + ": " + result.error().message, 1);
      return;
    }
    if (!isToolList(*result)) {
      finish("tools/list failed: " + json(*result), 1);
      return;
    }
    // Refers into the result this callback holds by value, so it is good until the callback
    // returns; the inner callback must not capture it.
    const Node& tools = (*result)["tools"];
    for (const Node& tool : tools) {
      out("  " + textMember(tool, "name", "?") + ": " + textMember(tool, "description", ""));
    }
    auto tool = o_.value("tool");
    if (!tool) {
      finish(std::to_string(tools.size()) + " tools", 0);
      return;
    }
    Node arguments = Node::object();
    if (auto text = o_.value("args")) {
      // Text that does not parse, or parses to something other than an object such as [1], leaves
      // the arguments as {}.
      if (auto parsed = parseJSONObjectGraph(*text); parsed && parsed->is_object()) arguments = std::move(*parsed);
    }
    out("→ tools/call " + *tool);
    // The name goes out as typed, without a check against the list, so the plugin itself answers
    // for an unknown tool. A result of whatever content ends with status 0, an error with 1.
    connection_->request("tools/call", Dictionary{{"name", *tool}, {"arguments", std::move(arguments)}},
                         kToolsCallTimeout, [this](PluginConnection::Result result) {
                           if (result) {
                             finish("← " + json(*result), 0);
                           } else {
                             finish(errorLine(result.error()), 1);
                           }
                         });
  });
}

}  // namespace sorvex::plugintool
