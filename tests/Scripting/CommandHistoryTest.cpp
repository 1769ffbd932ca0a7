/*
 * Exercises a command history that lives in memory and in a text file with one entry per line.
 * Appending cleans an entry, drops it if blank or a repeat of the last, and saves the rest;
 * constructing a history on the same path reads them back. Stepping back and forth and searching
 * work on the entries in memory. Tests that write do so in a temporary folder of their own.
 */
#include "SorvexCore/Scripting/CommandHistory.h"

#include <gtest/gtest.h>

#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::TempDir;
using Strings = std::vector<std::string>;

TEST(CommandHistoryTest, ModesAndTheirFiles) {
  EXPECT_EQ(rawValue(CommandHistory::Mode::shell), "shell");
  EXPECT_EQ(fromRaw<CommandHistory::Mode>("python"), CommandHistory::Mode::python);
  EXPECT_EQ(fromRaw<CommandHistory::Mode>("Shell"), std::nullopt);
  EXPECT_EQ(CommandHistory::defaultURL(CommandHistory::Mode::python).filename(), "history-python.txt");
  EXPECT_EQ(CommandHistory::defaultURL(CommandHistory::Mode::shell).filename(), "history-shell.txt");
}

TEST(CommandHistoryTest, EntriesRoundTripThroughTheFile) {
  TempDir dir;
  // The "sub" folder does not exist yet, so the first append has to create it.
  const auto file = dir / "sub/history-shell.txt";
  // These entries hold what the file format could confuse: real line breaks, backslashes, and a
  // backslash followed by "n". Backslashes are doubled and a newline is written as \n, so the last
  // entry is stored as \\n and does not come back as a line break.
  const Strings lines{"echo a\\b", "printf 'x\ny'", "cr\rinside", " padded ", "trailing\\", "\\n literal"};
  {
    CommandHistory history(file, 100);
    for (const auto& line : lines) history.append(line);
  }
  EXPECT_EQ(testing::readFile(file),
            "echo a\\\\b\nprintf 'x\\ny'\ncr\rinside\n padded \ntrailing\\\\\n\\\\n literal\n");
  CommandHistory reread(file, 100);
  EXPECT_EQ(reread.entries(), lines);
}

TEST(CommandHistoryTest, ReadingKeepsTheNewestEntriesAndSkipsEmptyLines) {
  TempDir dir;
  std::string text;
  // Each entry is followed by an empty line. If those counted towards the capacity of 500, only
  // 250 entries would be left instead of 501 to 1000.
  for (int i = 1; i <= 1000; ++i) text += "line " + std::to_string(i) + "\n\n";
  const auto file = dir.write("history.txt", text);
  CommandHistory history(file, 500);
  ASSERT_EQ(history.count(), 500u);
  EXPECT_EQ(history.entries().front(), "line 501");
  EXPECT_EQ(history.entries().back(), "line 1000");
  EXPECT_EQ(testing::readFile(file), text);  // not rewritten at load

  // Odd escapes lose no entry: a lone backslash at the end of a line stays, and an unknown escape
  // such as \x keeps just its letter.
  EXPECT_EQ(CommandHistory(dir.write("odd.txt", "a\\\nb\\x\n"), 10).entries(), (Strings{"a\\", "bx"}));
  // One byte that is not valid UTF-8 discards the whole file, the good "ok" line included.
  EXPECT_EQ(CommandHistory(dir.write("bad.txt", "ok\n\xff\n"), 10).count(), 0u);
  {
    CommandHistory history(dir / "mixed.txt", 10);
    history.append("ok");
    // The bad byte is replaced by U+FFFD before saving; written raw, it would make the next load
    // drop every entry. The literal is split because "b" would otherwise be read as part of the
    // hex escape.
    history.append("a\xff" "b");
  }
  EXPECT_EQ(CommandHistory(dir / "mixed.txt", 10).entries(), (Strings{"ok", "a\xEF\xBF\xBD" "b"}));
  EXPECT_EQ(CommandHistory(dir / "missing.txt", 10).count(), 0u);
}

TEST(CommandHistoryTest, AppendSkipsRepeatsAndBlankLines) {
  TempDir dir;
  CommandHistory history(dir / "h.txt", 3);
  history.append("ls");
  history.append("ls");
  // Line breaks at the ends are trimmed before the comparison, so this too repeats "ls".
  history.append("\nls\r\n");
  EXPECT_EQ(history.entries(), (Strings{"ls"}));
  history.append("pwd");
  // Only a repeat of the newest entry is skipped; "ls" is stored again because "pwd" came between.
  history.append("ls");
  EXPECT_EQ(history.entries(), (Strings{"ls", "pwd", "ls"}));
  history.append("date");
  EXPECT_EQ(history.entries(), (Strings{"pwd", "ls", "date"}));

  // Navigation is started first so that the loop can show that blank lines leave it running.
  ASSERT_TRUE(history.previous(""));
  for (const char* blank : {"", "   ", " \t ", "\n\n"}) history.append(blank);
  EXPECT_TRUE(history.isNavigating());
  EXPECT_EQ(history.count(), 3u);
  history.append("date");  // a repeat still ends navigation
  EXPECT_FALSE(history.isNavigating());

  // A capacity of 0 drops what is stored, in memory and in the file, and nothing appended later is
  // kept.
  history.setCapacity(0);
  history.append("new");
  EXPECT_EQ(history.count(), 0u);
  EXPECT_EQ(testing::readFile(dir / "h.txt"), "");
}

TEST(CommandHistoryTest, NavigationFollowsTheDraft) {
  TempDir dir;
  CommandHistory history(dir / "h.txt", 10);
  for (const char* line : {"git status", "ls -l", "git log"}) history.append(line);

  EXPECT_EQ(history.next(), std::nullopt);
  // The first step back fixes the draft, and only entries starting with it are visited, so "ls -l"
  // is passed over. Arguments of later steps are ignored until navigation ends.
  EXPECT_EQ(history.previous("git"), "git log");
  EXPECT_EQ(history.previous("ignored"), "git status");
  // Running out of older entries keeps the position, so the next step forward gives "git log".
  // Stepping past the newest match returns the draft and ends navigation.
  EXPECT_EQ(history.previous("git"), std::nullopt);
  EXPECT_TRUE(history.isNavigating());
  EXPECT_EQ(history.next(), "git log");
  EXPECT_EQ(history.next(), "git");
  EXPECT_FALSE(history.isNavigating());
  EXPECT_EQ(history.next(), std::nullopt);

  // An entry equal to the draft is skipped both ways.
  history.append("git");
  history.append("git diff");
  EXPECT_EQ(history.previous("git"), "git diff");
  EXPECT_EQ(history.previous(""), "git log");
  EXPECT_EQ(history.next(), "git diff");
  EXPECT_EQ(history.next(), "git");

  history.resetNavigation();
  // With an empty draft every entry matches, so the newest comes first.
  EXPECT_EQ(history.previous(""), "git diff");
  history.clear();
  EXPECT_FALSE(history.isNavigating());
  EXPECT_EQ(history.count(), 0u);
  EXPECT_EQ(testing::readFile(dir / "h.txt"), "");
}

TEST(CommandHistoryTest, SearchGivesDistinctEntriesNewestFirst) {
  TempDir dir;
  CommandHistory history(dir / "h.txt", 10);
  for (const char* line : {"git status", "ls -l", "git log", "git status", "ls"}) history.append(line);
  // "git status" was entered twice and appears once, at its newest place. The limit counts
  // distinct results, and case matters.
  EXPECT_EQ(history.search("g", 2), (Strings{"git status", "git log"}));
  EXPECT_EQ(history.search("", 10), (Strings{"ls", "git status", "git log", "ls -l"}));
  EXPECT_EQ(history.search("G", 10), Strings{});
  EXPECT_EQ(history.search("g", 0), Strings{});
}

TEST(CommandHistoryTest, AFolderPathThroughAFileFailsSilently) {
  TempDir dir;
  const auto blocker = dir.write("file");
  // No folder can be made below a regular file, so saving fails, but the entry must stay usable in
  // memory and the file untouched.
  CommandHistory history(blocker / "sub/history.txt", 10);
  history.append("ls");
  EXPECT_EQ(history.entries(), (Strings{"ls"}));
  EXPECT_EQ(testing::readFile(blocker), "");
}

}  // namespace
}  // namespace sorvex
