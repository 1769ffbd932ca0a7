/*
 * Checks the small value types and naming rules that file operations lean on: conflict answers,
 * error codes and texts, names for duplicates and numbered items, and the names a new item or
 * folder may take. The naming functions look at the disk, so their tests first build a folder with
 * the clashing items and then ask for the next free name. The name checks depend on the text alone
 * and are tested with lists of accepted and refused names.
 */
#include "SorvexCore/Operations/Conflict.h"

#include <gtest/gtest.h>

#include "SorvexCore/Operations/DestinationNames.h"
#include "SorvexCore/Operations/NewItemName.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::TempDir;

TEST(ConflictTest, ResolutionsCompareByCaseAndName) {
  EXPECT_EQ(ConflictResolution::rename("a"), ConflictResolution::rename("a"));
  EXPECT_NE(ConflictResolution::rename("a"), ConflictResolution::rename("b"));
  EXPECT_NE(ConflictResolution::skip(), ConflictResolution::overwrite());
  EXPECT_EQ(ConflictDecision(ConflictResolution::cancel(), true).resolution, ConflictResolution::cancel());
}

TEST(ConflictTest, ItemErrorNamesTheItem) {
  OperationItemError error{"/tmp/x/Report.pdf", std::nullopt, OperationError::system(EACCES, "/tmp/x/Report.pdf")};
  // The text takes the last part of the path, followed by the system's message for the error
  // number.
  EXPECT_EQ(error.description(), "Report.pdf: Permission denied");
  EXPECT_EQ(error.localizedDescription(), error.description());
}

TEST(OperationErrorTest, DomainsAndCodes) {
  EXPECT_TRUE(OperationError::cancelled().isCancellation());
  EXPECT_EQ(OperationError::missingItem().code, 4);
  auto same = OperationError::sameItem("/a/b.txt");
  EXPECT_EQ(same.code, 516);
  EXPECT_EQ(same.text, "Source and destination are the same: b.txt");
  EXPECT_EQ(OperationError::invalidName().code, 642);
  auto posix = OperationError::system(ENOSPC, "/x");
  EXPECT_EQ(posix.domain, OperationError::Domain::posix);
  // In the posix domain the code is the plain errno, so it can be compared with the system's
  // constants.
  EXPECT_EQ(posix.code, ENOSPC);
  auto verify = OperationError::verificationFailed("/a/f.bin");
  EXPECT_EQ(rawValue(verify.domain), "Sorvex.Verify");
  EXPECT_EQ(verify.code, 1);
  EXPECT_EQ(verify.text,
            "Verification failed: the copy of f.bin differs from the source (SHA-256 mismatch). The copy was "
            "removed; Retry copies it again.");
}

TEST(DestinationNamesTest, NamingTable) {
  TempDir dir;
  dir.write("Report.pdf");
  dir.mkdir("Photos 2024.06");
  dir.mkdir("Tool.app");
  dir.write(".profile");
  dir.write("Version 1.0 beta");
  dir.write("archive.tar.gz");
  dir.write("a.txt");
  dir.write("a 2.txt");
  dir.write("plain");
  std::filesystem::create_symlink("Photos 2024.06", dir / "link");
  struct Row {
    const char* name;
    const char* duplicate;
    const char* unique;
  };
  // Duplicates put " copy" before the extension and unique names put a number there. The two treat
  // a folder with a dot in its name differently: "Photos 2024.06" stays whole for a duplicate but
  // is split at the dot for a number. A leading dot, as in ".profile", starts no extension, and of
  // "archive.tar.gz" only ".gz" counts as one. "a 2.txt" is taken, so "a.txt" goes on to 3.
  const Row rows[] = {
      {"Report.pdf", "Report copy.pdf", "Report 2.pdf"},
      {"Photos 2024.06", "Photos 2024.06 copy", "Photos 2024 2.06"},
      {"Tool.app", "Tool copy.app", "Tool 2.app"},
      {".profile", ".profile copy", ".profile 2"},
      {"Version 1.0 beta", "Version 1.0 beta copy", "Version 1.0 beta 2"},
      {"archive.tar.gz", "archive.tar copy.gz", "archive.tar 2.gz"},
      {"a.txt", "a copy.txt", "a 3.txt"},
      {"plain", "plain copy", "plain 2"},
      {"missing.v1", "missing copy.v1", "missing.v1"},  // unreadable: split like a file, free as it is
      {"link", "link copy", "link 2"},                  // a link to a folder is not a folder
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(duplicateDestination(dir / row.name), dir / row.duplicate);
    EXPECT_EQ(uniqueDestination(dir / row.name), dir / row.unique);
  }
}

TEST(DestinationNamesTest, NumberingGoesOnAndBrokenLinksAreFree) {
  TempDir dir;
  dir.write("Report.pdf");
  dir.write("Report copy.pdf");
  // The first duplicate has no number, so the one after "Report copy.pdf" is number 2.
  EXPECT_EQ(duplicateDestination(dir / "Report.pdf"), dir / "Report copy 2.pdf");
  dir.write("Report copy 2.pdf");
  EXPECT_EQ(duplicateDestination(dir / "Report.pdf"), dir / "Report copy 3.pdf");
  // Takes the numbers 2 to 40 without a gap, so the search has to go on to 41.
  for (int n = 2; n <= 40; ++n) dir.write("Report " + std::to_string(n) + ".pdf");
  EXPECT_EQ(uniqueDestination(dir / "Report.pdf"), dir / "Report 41.pdf");
  // The link points at nothing, and a name held by such a link still counts as free, so the answer
  // stays 41.
  std::filesystem::create_symlink("nowhere", dir / "Report 41.pdf");
  EXPECT_EQ(uniqueDestination(dir / "Report.pdf"), dir / "Report 41.pdf");
}

TEST(NewItemNameTest, ItemNames) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of "a\0b" at three. As a plain C string it would end at the NUL
  // and be tested as "a", a good name.
  for (std::string_view bad : {""sv, "."sv, ".."sv, "/"sv, "../x"sv, "a/b"sv, "/etc/passwd"sv, "a\0b"sv}) {
    auto result = checkNewItemName(bad, "/d/item");
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().code, OperationError::invalidFileName);
    EXPECT_EQ(result.error().path, "/d/item");
  }
  // Only the exact names "." and ".." are special, so "..." and "x..y" pass. Bytes that are not
  // valid UTF-8 pass as well.
  for (std::string_view good : {"a"sv, "..."sv, ".hidden"sv, "a b"sv, "\xff\xfe"sv, "x..y"sv}) {
    EXPECT_TRUE(checkNewItemName(good)) << good;
  }
}

TEST(NewItemNameTest, FolderNamesMayNest) {
  using namespace std::string_view_literals;
  // A folder name may hold slashes, but each part is judged alone: a "." or ".." anywhere refuses
  // the whole name, and so does a leading slash.
  for (std::string_view bad : {""sv, "/"sv, "/abs"sv, "."sv, ".."sv, "a/../b"sv, "a/."sv, "../a"sv, "a\0"sv}) {
    auto result = checkNewFolderName(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().code, OperationError::invalidFileName);
  }
  // One slash at the end is allowed, and dots inside a longer part, as in "..a", do no harm.
  for (std::string_view good : {"a"sv, "a/b"sv, "a/b/c"sv, "a/"sv, "..a/b.."sv}) {
    EXPECT_TRUE(checkNewFolderName(good)) << good;
  }
}

}  // namespace
}  // namespace sorvex
