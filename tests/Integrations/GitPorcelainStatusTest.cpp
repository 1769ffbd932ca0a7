/*
 * Checks the parser for the NUL-separated output of git's porcelain v2 status, and the view that
 * narrows a parsed status to a single folder. Parsing gives branch details and a map from path to
 * file status; the view takes that result, a repository root and a relative folder, and works out
 * the status of each direct child plus the one inherited from an enclosing folder. Most tests are
 * tables that compare whole values, so a field changed by mistake also fails.
 */
#include "SorvexCore/Integrations/GitDirectoryStatus.h"
#include "SorvexCore/Integrations/GitPorcelainStatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvex {
namespace {

using enum GitFileStatus;
using Entries = std::unordered_map<std::string, GitFileStatus>;
using Children = GitDirectoryStatus::Children;

// Ends each record with a NUL. The text is built piece by piece because a string made from a plain
// literal would stop at its first NUL.
std::string records(std::initializer_list<std::string_view> list) {
  std::string text;
  for (std::string_view record : list) {
    text += record;
    text += '\0';
  }
  return text;
}

TEST(GitPorcelainStatusTest, ParsesEveryRecordKind) {
  // The path is whatever follows a fixed number of fields, 8 for "1", 9 for "2" and 10 for "u", so
  // the space in "a b.txt" belongs to the name. The old name of a rename is a record of its own
  // and gives no entry. The unknown kind "x" is skipped.
  const std::string text = records({
      "# branch.oid 0123456789abcdef",
      "# branch.head main",
      "# branch.upstream origin/main",
      "# branch.ab +3 -1",
      "1 .M N... 100644 100644 100644 aaaa bbbb a b.txt",
      "1 A. N... 000000 100644 100644 0000 cccc src/new.c",
      "2 R. N... 100644 100644 100644 aaaa aaaa R100 moved.txt",
      "old name.txt",
      "u UU N... 100644 100644 100644 100644 a b c conflict.txt",
      "? untracked dir/",
      "! build/",
      "x whatever",
  });
  const auto status = GitPorcelainStatus::parse(text);
  EXPECT_EQ(status.oid, "0123456789abcdef");
  EXPECT_EQ(status.branch, "main");
  EXPECT_EQ(status.upstream, "origin/main");
  EXPECT_EQ(status.ahead, 3);
  EXPECT_EQ(status.behind, 1);
  EXPECT_EQ(status.entries, (Entries{{"a b.txt", modified},
                                     {"src/new.c", added},
                                     {"moved.txt", renamed},
                                     {"conflict.txt", conflicted},
                                     {"untracked dir/", untracked},
                                     {"build/", ignored}}));
  EXPECT_EQ(status.branchLabel(), "main");
}

TEST(GitPorcelainStatusTest, EdgeCases) {
  struct Case {
    std::string text;
    GitPorcelainStatus expected;
  };
  // Starts from a default status, so each expected value names only what the text should change.
  auto with = [](auto change) {
    GitPorcelainStatus status;
    change(status);
    return status;
  };
  // An unusable record is skipped without stopping the parse. "(detached)" and "(initial)" leave
  // their fields empty, and in "+x -1" the bad half stays 0 while the other is read. The status
  // must be exactly two characters, and ".." means no change and gives no entry. When a path
  // occurs twice, the later record wins, as with "x" going from untracked to modified.
  const std::vector<Case> table = {
      {"", GitPorcelainStatus()},
      {records({"x y", "z", "3 .M"}), GitPorcelainStatus()},
      {records({"# branch.head (detached)"}), GitPorcelainStatus()},
      {records({"# branch.oid (initial)", "# branch.head main"}), with([](auto& s) { s.branch = "main"; })},
      {records({"# branch.ab +x -1"}), with([](auto& s) { s.behind = 1; })},
      {records({"# branch.ab"}), GitPorcelainStatus()},
      {records({"# branch.head a", "# branch.head b"}), with([](auto& s) { s.branch = "b"; })},
      {records({"1 .. N... 1 1 1 a b f"}), GitPorcelainStatus()},
      {records({"1 M N... 1 1 1 a b f"}), GitPorcelainStatus()},
      {records({"1 MMM N... 1 1 1 a b f"}), GitPorcelainStatus()},
      {records({"1 .M N... 1 1 1 a b"}), GitPorcelainStatus()},
      // The path a rename came from is skipped, even after an unusable rename record.
      {records({"2 R. N... 1 1 1 a b R1 new", "old"}), with([](auto& s) { s.entries["new"] = renamed; })},
      {records({"2 bad", "1 .M N... 1 1 1 a b f"}), GitPorcelainStatus()},
      {records({"2 R. N... 1 1 1 a b R1 new"}), with([](auto& s) { s.entries["new"] = renamed; })},
      {records({"u AU N... 1 1 1 1 a b c  two  spaces"}),
       with([](auto& s) { s.entries["two  spaces"] = conflicted; })},
      {records({"?"}), with([](auto& s) { s.entries[""] = untracked; })},
      {records({"? x", "1 .M N... 1 1 1 a b x"}), with([](auto& s) { s.entries["x"] = modified; })},
      // The second character is dropped whole, however many bytes it takes.
      {records({"?\xC3\xA9x", "!\xE2\x82\xACy"}), with([](auto& s) {
         // C3 A9 and E2 82 AC are single characters of two and three bytes. In an invalid sequence
         // such as FF FE, in the next row, just the first byte goes and FE stays in the path.
         s.entries["x"] = untracked;
         s.entries["y"] = ignored;
       })},
      {records({"?\xFF\xFEz"}), with([](auto& s) { s.entries["\xFEz"] = untracked; })},
      {std::string("? a\0\0\0! b", 9), with([](auto& s) {
         // The length 9 keeps the NULs in the string. The empty records between them are skipped,
         // and the last record is read although no NUL ends it.
         s.entries["a"] = untracked;
         s.entries["b"] = ignored;
       })},
  };
  for (const auto& [text, expected] : table) {
    EXPECT_EQ(GitPorcelainStatus::parse(text), expected) << text;
  }
}

TEST(GitPorcelainStatusTest, BytesWithInvalidUTF8ReadAsReplacementCharacter) {
  const std::string text = records({"? bad\xFFname", "? line\nfeed"});
  const auto status =
      GitPorcelainStatus::parse(std::span(reinterpret_cast<const std::byte*>(text.data()), text.size()));
  // FF is replaced by U+FFFD, the bytes EF BF BD. The newline stays in the name, since only NUL
  // separates records.
  EXPECT_EQ(status.entries, (Entries{{"bad\xEF\xBF\xBDname", untracked}, {"line\nfeed", untracked}}));
}

TEST(GitPorcelainStatusTest, DecodingBytesKeepsTheRecordsOfTheText) {
  // A second character that decodes to U+FFFD is dropped whole, as the raw byte is in the text form.
  const std::string text = records({"?\xFF" "a", "? a", "!\xC0" "b", "! b"});
  const auto bytes = GitPorcelainStatus::parse(std::span(reinterpret_cast<const std::byte*>(text.data()), text.size()));
  EXPECT_EQ(bytes.entries, (Entries{{"a", untracked}, {"b", ignored}}));
  EXPECT_EQ(bytes, GitPorcelainStatus::parse(text));
}

TEST(GitPorcelainStatusTest, BranchLabel) {
  GitPorcelainStatus status;
  EXPECT_EQ(status.branchLabel(), std::nullopt);
  status.oid = "abc";
  EXPECT_EQ(status.branchLabel(), "abc");
  status.oid = "0123456789";
  // An oid stands in for a missing branch name, cut to seven characters; the shorter "abc" above
  // stays whole. A branch name, once set, goes first.
  EXPECT_EQ(status.branchLabel(), "0123456");
  status.branch = "dev";
  EXPECT_EQ(status.branchLabel(), "dev");
}

// Leaves the branch fields at their defaults, for tests where only the paths matter.
GitPorcelainStatus entries(Entries list) {
  GitPorcelainStatus status;
  status.entries = std::move(list);
  return status;
}

TEST(GitDirectoryStatusTest, FolderViews) {
  struct Case {
    Entries entries;
    std::string folder;
    Children children;
    std::optional<GitFileStatus> inherited;
  };
  // A deeper path counts towards the child it lies under, and the strongest status wins: docs/sub
  // has added and conflicted files and shows conflicted, and deleted wins over untracked for "a".
  // An entry with a trailing slash that names the folder itself or one above it gives the
  // inherited status. Whole components are compared, so neither "docsx/a" nor "doc" touches
  // "docs".
  const std::vector<Case> table = {
      {{{"docs/a.txt", modified}, {"docs/sub/b.txt", added}, {"docs/sub/c.txt", conflicted}},
       "docs",
       {{"a.txt", modified}, {"sub", conflicted}},
       std::nullopt},
      {{{"build/", ignored}, {"src/gen/", ignored}, {"src/x.c", modified}},
       "",
       {{"build", ignored}, {"src", modified}},
       std::nullopt},
      {{{"tmp/", untracked}}, "tmp/cache", {}, untracked},
      {{{"docs/", untracked}}, "docs", {}, untracked},
      {{{"docs/", untracked}, {"docs/x/", ignored}}, "docs", {{"x", ignored}}, untracked},
      {{{"a/b/c.txt", deleted}, {"a/b/", untracked}}, "", {{"a", deleted}}, std::nullopt},
      {{{"new/", untracked}}, "", {{"new", untracked}}, std::nullopt},
      {{{"docsx/a", modified}, {"doc", modified}}, "docs", {}, std::nullopt},
      // The folder's own entry wins over an enclosing one; of enclosing ones, the deepest.
      {{{"a/", untracked}, {"a/b/", ignored}}, "a/b", {}, ignored},
      {{{"a/", ignored}, {"a/b/", untracked}, {"a/b/c/", ignored}}, "a/b/c/d", {}, ignored},
      {{{"a/", untracked}, {"a/b/", ignored}}, "a/b/c", {}, ignored},
  };
  for (const auto& [list, folder, children, inherited] : table) {
    // The entries are in an unordered map, so these results must not depend on the order in which
    // paths are visited.
    const auto view = GitDirectoryStatus::make("/repo", entries(list), folder);
    EXPECT_EQ(view.children, children) << folder;
    EXPECT_EQ(view.inherited, inherited) << folder;
    EXPECT_EQ(view.root, "/repo");
  }
}

TEST(GitDirectoryStatusTest, StatusOfAChild) {
  const auto view = GitDirectoryStatus::make("/repo", entries({{"tmp/", untracked}}), "tmp/cache");
  // A child without its own entry takes the inherited status; with nothing to inherit, as for "b"
  // below, there is none.
  EXPECT_EQ(view.status("anything"), untracked);
  const auto plain = GitDirectoryStatus::make("/repo", entries({{"a", modified}}), "");
  EXPECT_EQ(plain.status("a"), modified);
  EXPECT_EQ(plain.status("b"), std::nullopt);
}

TEST(GitDirectoryStatusTest, BranchAndSummary) {
  struct Case {
    std::optional<std::string> branch;
    std::optional<std::string> oid;
    std::int64_t ahead, behind;
    std::optional<std::string> label;
    std::string summary;
  };
  // An arrow appears only for a count above zero, so -1 and -2 are kept in the fields but not
  // shown. Without branch and oid the label stays empty, and only the summary says "detached".
  const std::vector<Case> table = {
      {"main", std::nullopt, 2, 0, "main", "\u2387 main \u21912"},
      {"main", "abc", 0, 0, "main", "\u2387 main"},
      {std::nullopt, std::nullopt, 0, 0, std::nullopt, "\u2387 detached"},
      {std::nullopt, "0123456789", 1, 4, "0123456", "\u2387 0123456 \u21911 \u21934"},
      {"b", std::nullopt, -1, -2, "b", "\u2387 b"},
  };
  for (const auto& row : table) {
    GitPorcelainStatus status;
    status.branch = row.branch;
    status.oid = row.oid;
    status.ahead = row.ahead;
    status.behind = row.behind;
    const auto view = GitDirectoryStatus::make("/r", status, "");
    EXPECT_EQ(view.branch, row.label);
    EXPECT_EQ(view.ahead, row.ahead);
    EXPECT_EQ(view.behind, row.behind);
    EXPECT_EQ(view.summary(), row.summary);
  }
}

TEST(GitDirectoryStatusTest, EqualityComparesEveryField) {
  // The values are in the order root, branch, ahead, behind, children, inherited. Each unequal
  // case below changes one of them, so a field left out of the comparison fails its own line.
  const GitDirectoryStatus base{"/r", "main", 1, 2, {{"a", modified}}, untracked};
  EXPECT_EQ(base, (GitDirectoryStatus{"/r", "main", 1, 2, {{"a", modified}}, untracked}));
  EXPECT_NE(base, (GitDirectoryStatus{"/s", "main", 1, 2, {{"a", modified}}, untracked}));
  EXPECT_NE(base, (GitDirectoryStatus{"/r", std::nullopt, 1, 2, {{"a", modified}}, untracked}));
  EXPECT_NE(base, (GitDirectoryStatus{"/r", "main", 0, 2, {{"a", modified}}, untracked}));
  EXPECT_NE(base, (GitDirectoryStatus{"/r", "main", 1, 0, {{"a", modified}}, untracked}));
  EXPECT_NE(base, (GitDirectoryStatus{"/r", "main", 1, 2, {{"a", added}}, untracked}));
  EXPECT_NE(base, (GitDirectoryStatus{"/r", "main", 1, 2, {{"a", modified}}, std::nullopt}));
}

}  // namespace
}  // namespace sorvex
