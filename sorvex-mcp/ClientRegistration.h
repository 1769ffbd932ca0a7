#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Platform/Process.h"

namespace sorvex {

// `sorvex-mcp --print-config [CLIENT]`: what to register; 0, or 2 for an unknown client.
int printConfig(std::optional<std::string_view> client);
// `sorvex-mcp --install CLIENT`: registers with the client; the exit status.
int install(std::optional<std::string_view> client);

// The `claude` program: a known install place, else what a login shell finds.
std::optional<std::filesystem::path> findClaude();
// The running program, symbolic links resolved. `argv0` is the fallback.
std::string selfPath();
void setArgumentZero(std::string_view argv0);

// A program's exit status and its standard output and error (UTF-8, ill-formed bytes replaced,
// trimmed at both ends); 127 and the reason when it cannot start.
struct RunResult {
  int status = 0;
  std::string output;
};
RunResult run(const std::filesystem::path& program, const std::vector<std::string>& arguments);
RunResult run(ProcessOptions options);

// Standard output and error lines: the text and one line feed, in one write.
void printLine(std::string_view text);
void stderrLine(std::string_view text);

}  // namespace sorvex
