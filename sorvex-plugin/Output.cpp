/*
 * Gives the sub-commands their output, their way to end the process and their path handling. Text
 * goes straight to the file descriptors through writeLine, with no buffer in between, which is
 * what lets exitProcess stop without flushing. folderURL builds on absolutePath and ends in fail,
 * so its callers need no error path of their own.
 */
#include "sorvex-plugin/Output.h"

#include <cstdlib>
#include <system_error>

#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex::plugintool {

const std::string_view usage =
    "sorvex-plugin — make Sorvex plugins (docs/plugins.md).\n"
    "\n"
    "Usage:\n"
    "  sorvex-plugin new <name> [--python | --process] [--id <id>] [--dir <parent folder>]\n"
    "      Creates a plugin folder with plugin.json, the entry file and a help page.\n"
    "  sorvex-plugin validate <folder>\n"
    "      Checks plugin.json (with the exact place of every problem), key strokes, help pages and, for Python plugins,\n"
    "      that every manifest command has a @sorvex.command(\"id\") function.\n"
    "  sorvex-plugin pack <folder> [--out <file.zip>]\n"
    "      Validates, then zips the folder for installing (Plugins › Install Plugin…) and prints its SHA-256.\n"
    "  sorvex-plugin run <folder> [--command <id>] [--select <file>]... [--answer key=value]... [--allow-writes]\n"
    "                             [--python <interpreter>] [--tool <name> --args <json>] [--timeout <seconds>]\n"
    "      Starts the plugin like Sorvex does and talks the protocol to it on stdio, without the app: runs one command\n"
    "      (default: the first) with the selected files, answers forms with their defaults (or --answer values), prints\n"
    "      notifications and progress. File changes are refused and printed unless --allow-writes is given (only\n"
    "      sorvex/files/write is ever carried out). MCP plugins: lists the tools, or calls one with --tool.\n"
    "  sorvex-plugin --version | --help";

namespace {

// The line feed is joined to the text first, so that both go out in a single writeAll call.
void writeLine(int fd, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  (void)writeAll(fd, text);
}

}  // namespace

void out(std::string_view line) { writeLine(1, line); }
void err(std::string_view line) { writeLine(2, line); }

// _Exit runs no destructors and no atexit handlers, and does not promise to flush C or C++
// streams, so output has to go through out and err.
void exitProcess(int status) { std::_Exit(status); }

void fail(std::string_view message) {
  err(std::string("sorvex-plugin: ").append(message));
  exitProcess(1);
}

std::filesystem::path absolutePath(std::string_view word) {
  std::filesystem::path path(expandTilde(word));
  if (path.is_relative()) {
    std::error_code error;
    auto current = std::filesystem::current_path(error);
    // If the current folder cannot be determined, the path stays relative and is only
    // standardized.
    if (!error) path = current / path;
  }
  return standardizedPath(path);
}

std::filesystem::path folderURL(const std::optional<std::string>& word) {
  // fail does not return, so the word is known to be present when it is dereferenced below.
  if (!word) fail("give the plugin folder");
  auto folder = absolutePath(*word);
  std::error_code error;
  // The overload with an error code does not throw: a path that cannot be examined gives false and
  // is reported like a missing folder.
  if (!std::filesystem::is_directory(folder, error)) fail(folder.native() + " is not a folder");
  return folder;
}

}  // namespace sorvex::plugintool
