#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "SorvexCore/Plugins/PluginConnection.h"
#include "SorvexCore/Plugins/PluginManifest.h"
#include "SorvexCore/Plugins/PluginRPCError.h"
#include "sorvex-plugin/Options.h"

namespace sorvex::plugintool {

// The slash-style names of host methods and the dotted methods they stand for.
namespace PluginHostAliases {
const std::map<std::string, std::string, std::less<>>& map();
}

// `sorvex-plugin run`: starts one plugin the way Sorvex does, speaks the plugin protocol to it
// without the app (answering its host calls itself), carries out one command (MCP plugins: the
// tool list and optionally one tool call), prints the whole exchange and ends the process.
//
// Everything runs on the main queue. The runner lives until the process ends; the callbacks it
// gives the connection refer to it without owning it.
class Runner {
 public:
  using Node = nlohmann::json;
  using Dictionary = PluginConnection::Dictionary;

  Runner(std::filesystem::path folder, PluginManifest manifest, Options options);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // How the plugin process is started; fails (code -1) when a Python plugin's host script folder
  // or interpreter cannot be found.
  std::expected<PluginConnection::Launch, PluginRPCError> launch() const;
  // Starts the plugin, arms the overall time-out and sends "initialize". Ends the process itself
  // on a start failure.
  void start();

  // The plugin's host calls: answered at once, exactly once.
  void request(const std::string& method, const Dictionary& params, const PluginConnection::Reply& reply);
  void notification(const std::string& method, const Dictionary& params);

  void runCommand();
  void runTools();
  // Prints the final line, tells the plugin to shut down, stops it and ends the process with the
  // status 0.3 seconds later.
  void finish(const std::string& line, std::int32_t code);

  // The record that describes one file (a relative path counts from the current folder).
  static Node entry(std::string_view path);
  // Compact JSON with sorted keys and "/" unescaped; never fails.
  static std::string json(const Node& value);

 private:
  // The defaults of the manifest's settings form.
  Node settingsObject() const;
  Node formValues(const Dictionary& params) const;
  Node panelState() const;
  PluginConnection::Result writeFile(const Dictionary& params) const;
  void timeOut(double seconds);
  // Ends the process as a run whose time ran out ("no result within N s", status 3).
  [[noreturn]] void endTimedOut();
  // Leaves no plugin process behind (SIGTERM, then SIGKILL after a short wait), then exits.
  [[noreturn]] void end(int status);
  // The plugin's standard error and stray output arrive on the connection's queue; once the end
  // has begun they are no longer printed, so the program's own last line stays last.
  void passThrough(const std::function<void()>& print);
  void silence();

  std::filesystem::path folder_;
  PluginManifest manifest_;
  Options o_;
  std::shared_ptr<PluginConnection> connection_;
  std::map<std::string, std::string, std::less<>> answers_;
  bool allowWrites_ = false;
  std::int32_t exitCode_ = 0;
  std::int64_t wholeTimeout_ = 0;  // the time-out as printed

  std::mutex outputMutex_;
  bool silenced_ = false;
};

}  // namespace sorvex::plugintool
