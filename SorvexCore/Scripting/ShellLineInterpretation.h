#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sorvex {

// What a line typed into the command line asks for.
struct ShellLineInterpretation {
  enum class Kind { empty, directoryChange, command };
  Kind kind = Kind::empty;
  std::filesystem::path directory;  // directoryChange: the target, lexically normal
  std::string command;              // command: the trimmed line

  static ShellLineInterpretation empty() { return {}; }
  static ShellLineInterpretation directoryChange(std::filesystem::path target) {
    return {Kind::directoryChange, std::move(target), {}};
  }
  static ShellLineInterpretation commandLine(std::string line) { return {Kind::command, {}, std::move(line)}; }
  friend bool operator==(const ShellLineInterpretation&, const ShellLineInterpretation&) = default;
};

// One word of a typed line: its text without quotes and escapes, and where its typed text
// begins (a byte offset into the line).
struct ShellWord {
  std::string text;
  std::size_t typedStart = 0;
  friend bool operator==(const ShellWord&, const ShellWord&) = default;
};

struct ShellWords {
  std::vector<ShellWord> words;
  // The line ends inside a word (not after a blank outside quotes).
  bool endsInWord = false;
};

// The splitter behind ShellSession::splitWords and completion.
ShellWords splitShellWords(std::string_view line);

}  // namespace sorvex
