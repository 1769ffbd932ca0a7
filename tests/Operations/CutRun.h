#pragma once

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "ScriptedFileManager.h"
#include "SorvexCore/Operations/FileOperation.h"
#include "SorvexCore/Operations/OperationRunner.h"
#include "SorvexCore/Platform/ChildWatch.h"
#include "Support/TempDir.h"

namespace sorvex::testing {

// Runs `request` in a forked child, killed by SIGKILL just before its `point`th call that changes
// a file system (0: never); how many such calls the child made, when it ran to its end.
inline long cutRun(const FileOperationRequest& request, long point) {
  int channel[2];
  if (::pipe(channel) != 0) return -1;
  const pid_t pid = ChildWatch::shared().start([] { return ::fork(); });
  if (pid == 0) {
    ::close(channel[0]);
    static const std::set<std::string> changes = {"createDirectory", "moveItem",     "exchangeItems", "replaceItem",
                                                  "removeItem",      "removeCopied", "flush",         "copyItem",
                                                  "copyMetadata"};
    ScriptedFileManager manager;
    long calls = 0;
    manager.beforeCall = [&](const std::string& call, const std::filesystem::path&) {
      if (changes.contains(call) && ++calls == point) std::raise(SIGKILL);
    };
    auto operation = FileOperation::make(request);
    OperationRunner(operation, manager).run();
    (void)!::write(channel[1], &calls, sizeof calls);
    std::_Exit(0);
  }
  ::close(channel[1]);
  long calls = -1;
  if (::read(channel[0], &calls, sizeof calls) != sizeof calls) calls = -1;
  ::close(channel[0]);
  if (pid > 0) ChildWatch::shared().wait(pid);
  return calls;
}

// The regular files below `folder` (relative paths) with their contents; none when it is no folder.
inline std::map<std::string, std::string> filesIn(const std::filesystem::path& folder) {
  std::map<std::string, std::string> found;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder))) return found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) found[std::filesystem::relative(entry.path(), folder).string()] = readFile(entry.path());
  }
  return found;
}

}  // namespace sorvex::testing
