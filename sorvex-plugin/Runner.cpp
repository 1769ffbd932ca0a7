#include "sorvex-plugin/Runner.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Foundation/BuildInfo.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "SorvexCore/Scripting/PythonInterpreterLocator.h"
#include "SorvexCore/Scripting/PythonSession.h"
#include "sorvex-plugin/Output.h"

namespace sorvex::plugintool {

namespace fs = std::filesystem;

namespace {

constexpr double kInitializeTimeout = 10;
constexpr double kDefaultOverallTimeout = 60;
constexpr double kExitDelay = 0.3;
constexpr double kStopGrace = 0.5;
// How long a plugin still running at the end gets after SIGTERM, and then after SIGKILL.
constexpr double kTerminateWait = 0.2;
constexpr double kKillWait = 2;

// "--timeout" as seconds: a decimal number; anything else (absent, not a number, infinite) is 60.
double overallTimeout(const std::optional<std::string>& text) {
  if (!text) return kDefaultOverallTimeout;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) {
    return kDefaultOverallTimeout;
  }
  return value;
}

// A path from the command line, as the path of a file: relative paths count from the current
// folder (the plugin itself runs in its own folder).
fs::path literalPath(const std::string& text) {
  std::error_code error;
  fs::path path(text);
  if (path.is_relative()) {
    auto current = fs::current_path(error);
    if (!error) path = current / path;
  }
  return path;
}

}  // namespace

Runner::Runner(fs::path folder, PluginManifest manifest, Options options)
    : folder_(std::move(folder)), manifest_(std::move(manifest)), o_(std::move(options)) {
  allowWrites_ = o_.flag("allow-writes");
  for (const std::string& pair : o_.all("answer")) {
    std::string_view text = pair;
    text.remove_prefix(std::min(text.find_first_not_of('='), text.size()));
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    std::string key(text.substr(0, equals));
    std::string value(text.substr(equals + 1));
    if (!key.empty() && !value.empty()) answers_[key] = value;
  }
}

std::expected<PluginConnection::Launch, PluginRPCError> Runner::launch() const {
  const auto received = processEnvironment();
  PluginConnection::Launch launch;
  launch.directory = folder_;
  launch.environment = received;
  launch.environment["SORVEX"] = "1";
  launch.environment["SORVEX_PLUGIN_ID"] = manifest_.id;
  launch.environment["SORVEX_PLUGIN_DIR"] = folder_.native();
  // The data folder's name is predictable, so it lives in this user's private temporary folder.
  auto temporary = perUserTemporaryDirectory();
  if (!temporary) return std::unexpected(PluginRPCError(-1, "no private temporary folder: " + temporary.error().message));
  launch.environment["SORVEX_PLUGIN_DATA"] = (*temporary / ("sorvex-plugin-run-" + manifest_.id)).native();

  switch (manifest_.kind) {
    case PluginManifest::Kind::python: {
      std::optional<fs::path> scripting;
      if (auto given = o_.value("scripting-dir")) {
        scripting = literalPath(*given);
      } else {
        scripting = PythonSession::bridgeResourceDirectory();
      }
      if (!scripting) return std::unexpected(PluginRPCError(-1, "the plugin host script is not found (pass --scripting-dir)"));

      fs::path interpreter;
      if (auto given = o_.value("python")) {
        interpreter = literalPath(*given);
      } else if (isExecutableFile(folder_ / ".venv/bin/python")) {
        interpreter = folder_ / ".venv/bin/python";
      } else {
        auto candidates = PythonInterpreterLocator(received).candidates();
        if (candidates.empty()) return std::unexpected(PluginRPCError(-1, "no Python 3 found (pass --python)"));
        interpreter = candidates.front().path;
      }
      launch.environment["SORVEX_SCRIPTING_DIR"] = scripting->native();
      launch.executable = interpreter;
      launch.arguments = {"-I",
                          "-B",
                          "-u",
                          (*scripting / "sorvex_plugin_host.py").native(),
                          "--plugin-dir",
                          folder_.native(),
                          "--entry",
                          manifest_.entry.value_or("main.py"),
                          "--max-workers",
                          std::to_string(manifest_.maxConcurrency)};
      break;
    }
    case PluginManifest::Kind::process:
      launch.executable = folder_ / manifest_.entry.value_or("");
      launch.arguments = manifest_.args;
      break;
    case PluginManifest::Kind::mcp: {
      std::string command = manifest_.command.value_or("");
      if (command.starts_with('/')) {
        launch.executable = command;
        launch.arguments = manifest_.args;
      } else if (command.find('/') == std::string::npos) {
        launch.executable = "/usr/bin/env";
        launch.arguments = {command};
        launch.arguments.insert(launch.arguments.end(), manifest_.args.begin(), manifest_.args.end());
      } else {
        launch.executable = folder_ / command;
        launch.arguments = manifest_.args;
      }
      for (const auto& [name, value] : manifest_.env) launch.environment[name] = value;
      break;
    }
  }
  return launch;
}

void Runner::start() {
  auto description = launch();
  if (!description) fail(description.error().description());

  connection_ = PluginConnection::make(std::move(*description), manifest_.name, DispatchQueue::main());
  connection_->onStderr = [this](std::string_view bytes) { passThrough([bytes] { (void)writeAll(2, bytes); }); };
  connection_->onStrayOutput = [this](const std::string& line) {
    passThrough([&line] { err("[stdout, not JSON-RPC] " + line); });
  };
  connection_->onNotification = [this](const std::string& method, const Dictionary& params) {
    notification(method, params);
  };
  connection_->onRequest = [this](const std::string& method, const Dictionary& params, PluginConnection::Reply reply) {
    request(method, params, reply);
  };
  connection_->onExit = [](std::int32_t status, const std::string&) { err("[exit] status " + std::to_string(status)); };

  const double timeout = overallTimeout(o_.value("timeout"));
  // The plugin's supervisor keeps the time too, from before the plugin runs: a plugin that stops or
  // freezes us ends at its time.
  connection_->runTimeLimit = std::clamp(timeout, 0.0, 1e9);
  connection_->runTimeLimitGrace = kTerminateWait;
  if (auto started = connection_->start(); !started) fail("could not start the plugin: " + started.error().description());
  // The plugin's group no longer gets the terminal's signals with us: they are passed on.
  forwardTerminationSignals(connection_->processIdentifier());

  timeOut(timeout);

  Dictionary sorvexCapabilities{
      {"protocol", 1},
      {"ui", {{"forms", true}, {"progress", true}, {"notifications", true}}},
      {"permissions", Node::array()},
      {"settings", settingsObject()},
      {"plugin", {{"id", manifest_.id}, {"name", manifest_.name}, {"version", manifest_.version}, {"folder", folder_.native()}}},
  };
  for (auto permission : manifest_.permissions) sorvexCapabilities["permissions"].push_back(rawValue(permission));
  Dictionary params{
      {"protocolVersion", MCPServer::latestProtocolVersion},
      {"capabilities", {{"experimental", {{"sorvex", sorvexCapabilities}}}}},
      {"clientInfo", {{"name", "sorvex-plugin"}, {"version", BuildInfo::version}}},
  };
  out("→ initialize");
  connection_->request("initialize", std::move(params), kInitializeTimeout, [this](PluginConnection::Result result) {
    if (!result) {
      finish("initialize failed: " + result.error().message, 1);
      return;
    }
    out("← " + json(*result));
    connection_->notify("notifications/initialized", {});
    if (manifest_.kind == PluginManifest::Kind::mcp) {
      runTools();
    } else {
      runCommand();
    }
  });
}

void Runner::timeOut(double seconds) {
  // Far-off moments are clamped only so that the clock arithmetic cannot overflow.
  double delay = std::clamp(seconds, 0.0, 1e9);
  wholeTimeout_ = seconds >= 9e18 ? INT64_MAX : seconds <= -9e18 ? INT64_MIN : static_cast<std::int64_t>(seconds);
  DispatchQueue::main().asyncAfter(delay, [this] { endTimedOut(); });
}

void Runner::endTimedOut() {
  silence();
  err("sorvex-plugin: no result within " + std::to_string(wholeTimeout_) + " s");
  end(3);
}

void Runner::finish(const std::string& line, std::int32_t code) {
  // The supervisor keeps the run's time from before our own timer is armed, so it may end the
  // plugin first: a request that failed because the run's time ran out is the time-out.
  if (code != 0 && connection_ && connection_->runTimedOut()) endTimedOut();
  out(line);
  exitCode_ = code;
  connection_->notify("shutdown", {});
  connection_->stop(kStopGrace);
  DispatchQueue::main().asyncAfter(kExitDelay, [this] { end(exitCode_); });
}

void Runner::passThrough(const std::function<void()>& print) {
  std::lock_guard lock(outputMutex_);
  if (!silenced_) print();
}

void Runner::silence() {
  std::lock_guard lock(outputMutex_);
  silenced_ = true;
}

void Runner::end(int status) {
  silence();
  // The plugin and whatever it started, in its group or not, end before we do; were we to end
  // first, they would be ended all the same.
  if (connection_) {
    connection_->endRun(kTerminateWait);
    connection_->waitForRunEnd(kTerminateWait + kKillWait);
  }
  exitProcess(status);
}

}  // namespace sorvex::plugintool
