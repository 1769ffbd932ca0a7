/*
 * Checks the text handling behind a shell line without running any command: splitting it into
 * words, telling a folder change from a command, and completing its last word.
 */
#include <gtest/gtest.h>

#include "SorvexCore/Platform/UserFolders.h"
#include "SorvexCore/Scripting/ShellCompletion.h"
#include "SorvexCore/Scripting/ShellSession.h"

namespace sorvex {
namespace {

using Strings = std::vector<std::string>;

TEST(ShellLineTest, SplitsWords) {
  // An open quote runs to the end of the line. A final backslash is dropped but still starts a
  // word, so a lone one gives one empty word. Spaces and tabs separate words, a line feed does
  // not.
  const std::pair<std::string, Strings> cases[] = {
      {"a  \"b c\" d\\ e f'\"g'", {"a", "b c", "d e", "f\"g"}},
      {"x ''", {"x", ""}},
      {"echo \"open quote  runs", {"echo", "open quote  runs"}},
      {"end\\", {"end"}},
      {"\\", {""}},
      {"  \t lead\ttab  ", {"lead", "tab"}},
      {"\"a\\\"b\" 'c\\d'", {"a\"b", "c\\d"}},
      {"line\nfeed", {"line\nfeed"}},
      {"", {}},
      {"caf\xC3\xA9 \\e\xCC\x81x", {"caf\xC3\xA9", "e\xCC\x81x"}},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(ShellSession::splitWords(line), words) << line;
}

TEST(ShellLineTest, Interprets) {
  using I = ShellLineInterpretation;
  const auto home = homeDirectory();
  ShellSession session(std::string("/bin/sh"), ShellSession::Environment{});
  // Paths are resolved as text against /a/b, so the folders need not exist. Options, a second
  // argument, "-" and shell operators leave the line to the shell, even when the operator is
  // quoted as in 'a;b'.
  const std::pair<std::string, I> cases[] = {
      {"   ", I::empty()},
      {"\n\t", I::empty()},
      {"cd", I::directoryChange(home)},
      {"  cd  ", I::directoryChange(home)},
      {"cd ~", I::directoryChange(home)},
      {"cd ~/Music", I::directoryChange(home / "Music")},
      {"cd ..", I::directoryChange("/a")},
      {"cd ../..", I::directoryChange("/")},
      {"cd sub/./x/", I::directoryChange("/a/b/sub/x")},
      {"cd 'My Folder'", I::directoryChange("/a/b/My Folder")},
      {"pushd /tmp", I::directoryChange("/tmp")},
      {"cd ~user", I::directoryChange("/a/b/~user")},
      {"cd -", I::commandLine("cd -")},
      {"cd -P x", I::commandLine("cd -P x")},
      {"cd a b", I::commandLine("cd a b")},
      {"cd x && ls", I::commandLine("cd x && ls")},
      {"cd 'a;b'", I::commandLine("cd 'a;b'")},
      {"cd a|b", I::commandLine("cd a|b")},
      {" ls -l ", I::commandLine("ls -l")},
      {"CD x", I::commandLine("CD x")},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(session.interpret(line, "/a/b"), expected) << line;
}

TEST(ShellLineTest, Completes) {
  struct Case {
    std::string prefix;
    Strings names;
    Strings expected;
  };
  // Matching ignores case. Several matches are preceded by the line extended to their common
  // start, spelled like the first match: "do" gives "Do" from Documents. Quoted input comes back
  // with backslashes.
  const Case cases[] = {
      {"cat do", {"Documents", "downloads.txt", "Desktop", ".."}, {"cat Do", "cat Documents", "cat downloads.txt"}},
      {"ls My", {"My File"}, {"ls My\\ File"}},
      {"ls ", {"b", "..", "a"}, {"ls ", "ls a", "ls b"}},
      {"cd src/ma", {"main.c", "Makefile"}, {"cd src/ma", "cd src/main.c", "cd src/Makefile"}},
      {"ls x", {"a"}, {}},
      {"", {"only"}, {"only"}},
      {"cat \"My F", {"My File", "Other"}, {"cat My\\ File"}},
      {"cat My\\ F", {"My File"}, {"cat My\\ File"}},
      {"cat \"My ", {"My File", "Other"}, {"cat My\\ File"}},
      {"cat 'a b/it", {"it's"}, {"cat a\\ b/it\\'s"}},
      {"open item", {"item 10", "item 2"}, {"open item\\ ", "open item\\ 2", "open item\\ 10"}},
      {"x ab", {"abc", "ABd"}, {"x ab", "x abc", "x ABd"}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(ShellCompletion::complete(test.prefix, test.names), test.expected) << test.prefix;
  }
}

}  // namespace
}  // namespace sorvex
