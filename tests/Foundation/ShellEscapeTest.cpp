#include "SorvexCore/Foundation/ShellEscape.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::runShell;
using testing::TempDir;

TEST(ShellEscapeTest, QuotesExactlyWhatTheShellWouldChange) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"", "''"},
      {"abc", "abc"},
      {"Report-2024_v1.2/x+y@host:port=3", "Report-2024_v1.2/x+y@host:port=3"},
      {"a=b", "a=b"},
      {"café", "café"},
      {"cafe\u0301", "cafe\u0301"},           // combining mark
      {"日本語", "日本語"},
      {"Привет", "Привет"},
      {"\u0661\u0662\u0663", "\u0661\u0662\u0663"},  // Arabic-Indic digits
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"a b", "'a b'"},
      {"$HOME", "'$HOME'"},
      {"*", "'*'"},
      {"wow!", "'wow!'"},
      {"a\tb", "'a\tb'"},
      {"a\nb", "'a\nb'"},
      {"back\\slash", "'back\\slash'"},
      {"no\u00A0break", "'no\u00A0break'"},    // a space separator, not a letter
      {"\u2212", "'\u2212'"},                    // a math symbol
      {"\xff" "a", "'\xff" "a'"},               // ill-formed UTF-8 keeps its bytes
      // Expanded by shells when left bare: tilde anywhere, "=" at the start (zsh).
      {"~", "'~'"},
      {"~/Documents", "'~/Documents'"},
      {"a=~/x", "'a=~/x'"},
      {"x:~", "'x:~'"},
      {"=ls", "'=ls'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shellEscape(c.text), c.escaped) << c.text;
}

std::vector<std::string> generatedWords() {
  const std::array<std::string_view, 36> pieces = {
      "'",  "\"", " ",  "~",  "=",  "$",  "\t", "\n", "\\",     "*",      "?",      "[",
      "]",  "!",  "`",  "(",  ")",  "{",  "}",  ";",  "&",      "|",      "<",      ">",
      "#",  "%",  "a",  "Z",  "7",  "-",  "/",  ":", "é",      "e\u0301", "日本", "Жук",
  };
  std::mt19937 random(20240501);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(0, 8);
  std::vector<std::string> words = {"", "~", "~root", "=", "=ls", "a=~", "-n", "--", "-e \\n"};
  while (words.size() < 400) {
    std::string word;
    for (std::size_t n = length(random); n > 0; --n) word += pieces[pick(random)];
    words.push_back(std::move(word));
  }
  return words;
}

// One "printf %s <escaped>" per word, each followed by a NUL, as a shell script.
std::string printingScript(const std::vector<std::string>& words) {
  std::string script;
  for (const std::string& word : words) script += "printf %s " + shellEscape(word) + "; printf '\\0'\n";
  return script;
}

std::vector<std::string> splitAtNul(const std::string& output) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(output.substr(start, end - start));
  }
  return parts;
}

void expectPrintedBack(const std::vector<std::string>& words, const testing::CommandResult& result,
                       std::string_view shell) {
  ASSERT_EQ(result.exitCode, 0) << shell << ": " << result.err;
  const std::vector<std::string> printed = splitAtNul(result.out);
  ASSERT_EQ(printed.size(), words.size()) << shell;
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(printed[i], words[i]) << shell << ": " << shellEscape(words[i]);
  }
}

// A real /bin/sh (sh -c) prints exactly the words it was given.
TEST(ShellEscapeTest, ShReadsBackEveryGeneratedWord) {
  const std::vector<std::string> words = generatedWords();
  expectPrintedBack(words, runShell(printingScript(words)), "sh");
}

// bash and zsh expand more than sh (a tilde after "=" in plain arguments, "=cmd" at the start).
TEST(ShellEscapeTest, OtherShellsReadBackEveryGeneratedWord) {
  const std::vector<std::string> words = generatedWords();
  TempDir dir;
  const auto script = dir.write("words.sh", printingScript(words));
  int shellsRun = 0;
  for (const char* shell : {"/bin/bash", "/bin/zsh", "/usr/bin/zsh"}) {
    if (!std::filesystem::exists(shell)) continue;
    ++shellsRun;
    expectPrintedBack(words, runShell(std::string(shell) + " " + script.string()), shell);
  }
  if (shellsRun == 0) GTEST_SKIP() << "neither bash nor zsh is installed";
}

}  // namespace
}  // namespace sorvex
