#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Platform/Process.h"

// Finding programs, running one for its output, and starting the file manager.
namespace sorvex {

// The first executable file of that name in the folders of $PATH ("/usr/local/bin:/usr/bin:/bin"
// when unset); relative and empty entries are skipped.
std::optional<std::filesystem::path> findProgramOnPath(std::string_view name);

// A program's end and everything it wrote to standard output and standard error, in the order it
// arrived.
struct ProgramOutput {
  ProcessStatus status;
  std::string output;
};

// Runs a program (its path, argument zero, arguments and environment from `options`) as a
// contained run, with standard input from /dev/null, and collects both output streams. Reading
// stops once the program has ended and its pipes are drained, even when something it started in
// the background keeps them open; what it started ends with the call.
std::expected<ProgramOutput, ProcessLaunchError> runProgram(ProcessOptions options);

// Starts a desktop application by its desktop-file id with "gtk-launch", its standard streams on
// /dev/null so that it shares nothing with the caller. True when the launcher was found, started
// and reported success; a launcher still busy after launcherTimeoutSeconds counts as success.
bool launchDesktopApplication(std::string_view desktopID, double launcherTimeoutSeconds = 15);

}  // namespace sorvex
