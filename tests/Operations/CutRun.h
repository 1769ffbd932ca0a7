#pragma once

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ScriptedFileManager.h"
#include "SorvexCore/Operations/FileOperation.h"
#include "SorvexCore/Operations/OperationRunner.h"
#include "SorvexCore/Settings/ConflictPolicy.h"
#include "Support/SeparateRun.h"
#include "Support/TempDir.h"

namespace sorvex::testing {

// The work of a cut run, in a worker of its own: the request the values name, run through a
// scripted file manager that is killed (SIGKILL) just before its POINTth call that changes a file
// system; reports how many such calls it made when it ran to its end.
inline int cutRunWork() {
  static const std::set<std::string> changes = {"createDirectory", "moveItem",     "exchangeItems", "replaceItem",
                                                "removeItem",      "removeCopied", "flush",         "copyItem",
                                                "copyMetadata"};
  std::vector<std::filesystem::path> sources;
  std::istringstream listed(separateValue("SOURCES"));
  for (std::string source; std::getline(listed, source);) sources.emplace_back(source);
  const auto policy = fromRaw<ConflictPolicy>(separateValue("POLICY"));
  if (!policy) return 2;
  const std::filesystem::path destination = separateValue("DESTINATION");
  auto request = separateValue("KIND") == "copy" ? FileOperationRequest::copy(sources, destination, *policy)
                                                 : FileOperationRequest::move(sources, destination, *policy);
  request.verifyCopies = separateValue("VERIFY") == "1";
  const long point = std::stol(separateValue("POINT"));

  ScriptedFileManager manager;
  long calls = 0;
  manager.beforeCall = [&](const std::string& call, const std::filesystem::path&) {
    if (changes.contains(call) && ++calls == point) std::raise(SIGKILL);
  };
  auto operation = FileOperation::make(request);
  OperationRunner(operation, manager).run();
  return ::write(separateReports(), &calls, sizeof calls) == sizeof calls ? 0 : 3;
}

inline const bool kCutRunWorkRegistered = registerSeparateWork("cut-run", cutRunWork);

// Runs `request` (a copy or a move) in a program of its own, killed by SIGKILL just before its
// `point`th call that changes a file system (0: never); how many such calls it made, when it ran
// to its end.
inline long cutRun(const FileOperationRequest& request, long point) {
  if (request.kind != FileOperationKind::copy && request.kind != FileOperationKind::move) return -1;
  std::string sources;
  for (const auto& source : request.sources) sources += source.native() + "\n";
  SeparateWorker worker({{"KIND", request.kind == FileOperationKind::copy ? "copy" : "move"},
                         {"SOURCES", sources},
                         {"DESTINATION", request.destination.value_or(std::filesystem::path()).native()},
                         {"POLICY", std::string(rawValue(request.conflictPolicy))},
                         {"VERIFY", request.verifyCopies ? "1" : "0"},
                         {"POINT", std::to_string(point)}},
                        Mounts::shared, "cut-run");
  long calls = -1;
  if (!worker.read(&calls, sizeof calls)) calls = -1;
  worker.wait();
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
