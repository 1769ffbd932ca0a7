#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/ShellEscape.h"
#include "Support/ProcFiles.h"
#include "Support/TempDir.h"

// Runs the built sorvex-plugin as a user would: in a folder of its own, with a controlled home
// and temporary folder, collecting both streams and the exit status.
namespace sorvex::testing::plugintool {

namespace fs = std::filesystem;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

struct ToolEnvironment {
  fs::path home;
  fs::path temporary;
  std::map<std::string, std::string> extra;  // more variables for the run (PIDFILE, ...)
  // Set for runs that could hang: the program is killed after so many seconds (status 137).
  std::optional<int> timeLimit;
  // The most files the run may hold open at once.
  std::optional<int> openFileLimit;
};

// `redirect` is shell text appended to the command ("2>err.txt").
inline ToolRun runTool(const std::vector<std::string>& args, const fs::path& cwd, const ToolEnvironment& environment,
                       const std::string& redirect = "") {
  std::string command;
  if (environment.openFileLimit) command += "ulimit -n " + std::to_string(*environment.openFileLimit) + " && ";
  command += "cd " + shellEscape(cwd.native()) + " && exec ";
  if (environment.timeLimit) command += "timeout -s KILL " + std::to_string(*environment.timeLimit) + " ";
  command += "env -u SORVEX_SUPPORT_DIR -u XDG_DATA_HOME";
  command += " HOME=" + shellEscape(environment.home.native());
  command += " PATH=" + shellEscape(searchPath());
  command += " TMPDIR=" + shellEscape(environment.temporary.native());
  for (const auto& [name, value] : environment.extra) command += " " + name + "=" + shellEscape(value);
  command += " " + shellEscape(binaryPath("sorvex-plugin").native());
  for (const std::string& arg : args) command += " " + shellEscape(arg);
  if (!redirect.empty()) command += " " + redirect;
  auto result = runShell(command);
  return {result.exitCode, result.out, result.err};
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  while (!text.empty()) {
    auto end = text.find('\n');
    result.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return result;
}

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The JSON after a prefix on the first line that starts with it.
inline std::optional<nlohmann::json> jsonAfter(std::string_view text, std::string_view prefix) {
  for (const std::string& line : lines(text)) {
    if (line.starts_with(prefix)) return nlohmann::json::parse(line.substr(prefix.size()), nullptr, false);
  }
  return std::nullopt;
}

inline void makeExecutable(const fs::path& file) {
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// Up to 30 s: a generous guard, a loaded machine may take a while to reap an orphan.
inline constexpr int kGoneChecks = 1500;

// True once no process has the id; the plugin's process is reaped by sorvex-plugin before it
// ends, so this holds at once, but an orphan reaped by init may take a moment.
inline bool processGone(pid_t pid) {
  for (int i = 0; i < kGoneChecks; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The processes of a process group that have not ended (zombies waiting for their parent are
// left out), read from /proc.
inline std::vector<pid_t> liveProcessesInGroup(pid_t group) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().native();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = procFile(static_cast<pid_t>(std::stol(name)), "stat");
    // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long parent = 0, pgrp = 0;
    if (!(rest >> state >> parent >> pgrp)) continue;
    if (pgrp == group && state != 'Z' && state != 'X') found.push_back(static_cast<pid_t>(std::stol(text)));
  }
  return found;
}

// True once no process of the group is left; waits a little for signals to take effect.
inline bool groupGone(pid_t group) {
  for (int i = 0; i < kGoneChecks; ++i) {
    if (liveProcessesInGroup(group).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline pid_t readPID(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

}  // namespace sorvex::testing::plugintool
