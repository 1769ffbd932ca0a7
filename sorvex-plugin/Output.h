#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What every sub-command of sorvex-plugin shares: its two line writers, the usage text, the
// resolution of the plugin-folder word and the end of the process.
namespace sorvex::plugintool {

extern const std::string_view usage;
inline constexpr std::string_view pluginProtocolVersion = "1";

// The line and a line feed as one unbuffered write, so that lines of the two streams appear in
// the order of the calls. A closed stream is not an error.
void out(std::string_view line);
void err(std::string_view line);

// Ends the process at once with the status. Safe while other threads run: nothing is torn down.
[[noreturn]] void exitProcess(int status);
// One "sorvex-plugin: …" line on standard error, then status 1.
[[noreturn]] void fail(std::string_view message);

// "~" expanded, relative paths taken from the current folder, "." and ".." resolved by text.
std::filesystem::path absolutePath(std::string_view path);

// The plugin folder of the command line: the standardized absolute path of an existing folder;
// otherwise the process ends with status 1 and the reason.
std::filesystem::path folderURL(const std::optional<std::string>& word);

}  // namespace sorvex::plugintool
