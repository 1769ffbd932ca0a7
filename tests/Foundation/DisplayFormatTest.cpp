/*
 * Checks the texts shown to users for paths, sizes, permissions and dates. Where a locale can be
 * passed, the exact text is expected; where the user's own settings decide, the result is only
 * compared with a formatter made the same way or checked not to be empty. The column tests build
 * on the full and compact size forms tested before them.
 */
#include "SorvexCore/Foundation/DisplayFormat.h"

#include <gtest/gtest.h>

#include <limits>

#include "SorvexCore/FileSystem/FileItemDisplay.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {
namespace {

// Narrow no-break space, which separates the digit groups.
const std::string kNarrowSpace = "\u202F";

// The home folder must end at a "/" or at the end of the path: "/home/anna" starts with
// "/home/ann" but is another folder.
TEST(PathDisplayTest, AbbreviatesOnlyTheHomeFolderItself) {
  struct Case {
    std::string path, home, expected;
  };
  const std::vector<Case> cases = {
      {"/home/ann", "/home/ann", "~"},
      {"/home/ann/Documents", "/home/ann", "~/Documents"},
      {"/home/ann/", "/home/ann", "~/"},
      {"/home/ann/a/b", "/home/ann/", "~/a/b"},  // home given with a trailing "/"
      {"/home/anna/x", "/home/ann", "/home/anna/x"},
      {"/home/anna", "/home/ann", "/home/anna"},
      {"/home", "/home/ann", "/home"},
      {"/etc/hosts", "/home/ann", "/etc/hosts"},
      {"relative/home/ann", "/home/ann", "relative/home/ann"},
      {"/home/ann/x", "", "/home/ann/x"},  // no home folder
  };
  for (const Case& c : cases) EXPECT_EQ(PathDisplay::abbreviate(c.path, c.home), c.expected) << c.path;

  const std::string home = homeDirectory().string();
  // With no home folder, or "/" as home, the "~" form is not expected, so the check is skipped.
  if (!home.empty() && home != "/") {
    EXPECT_EQ(PathDisplay::abbreviate(home + "/Music"), "~/Music");
  }
}

TEST(SizeFormatterTest, FullGroupsDigitsInThrees) {
  EXPECT_EQ(SizeFormatter::full(0), "0");
  EXPECT_EQ(SizeFormatter::full(512), "512");
  EXPECT_EQ(SizeFormatter::full(1024), "1" + kNarrowSpace + "024");
  EXPECT_EQ(SizeFormatter::full(999999), "999" + kNarrowSpace + "999");
  EXPECT_EQ(SizeFormatter::full(1000000), "1" + kNarrowSpace + "000" + kNarrowSpace + "000");
  EXPECT_EQ(SizeFormatter::full(-1024), "-1" + kNarrowSpace + "024");
  // The smallest value has no positive counterpart in 64 bits, so a formatter that simply negates
  // it would overflow.
  EXPECT_EQ(SizeFormatter::full(std::numeric_limits<std::int64_t>::min()),
            "-9" + kNarrowSpace + "223" + kNarrowSpace + "372" + kNarrowSpace + "036" + kNarrowSpace + "854" +
                kNarrowSpace + "775" + kNarrowSpace + "808");
}

TEST(SizeFormatterTest, CompactIsAFileStyleByteCount) {
  struct Case {
    std::int64_t bytes;
    const char* expected;
  };
  // Units step by 1000. KB has no decimals, MB up to one, GB and above up to two, and trailing
  // zeros are dropped. Rounding comes before the last choice of unit: 999,949,999 is 999.9 MB, but
  // 999,950,000 rounds to 1000.0 MB and so becomes 1 GB. Ties go to the even digit: 1.25 MB gives
  // 1.2 and 1.35 gives 1.4.
  const std::vector<Case> cases = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1024, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},  // half to even
      {2500, "2 KB"},
      {12345, "12 KB"},
      {999499, "999 KB"},
      {999500, "1 MB"},  // 1000 KB moves up a unit
      {1000000, "1 MB"},
      {1234567, "1.2 MB"},
      {1250000, "1.2 MB"},
      {1350000, "1.4 MB"},
      {1500000, "1.5 MB"},
      {999949999, "999.9 MB"},
      {999950000, "1 GB"},
      {1234567890, "1.23 GB"},
      {2000000000, "2 GB"},
      {2100000000, "2.1 GB"},
      {1000000000000, "1 TB"},
      {1000000000000000, "1 PB"},
      {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
      {-1, "-1 byte"},
      {-1500000, "-1.5 MB"},
      {std::numeric_limits<std::int64_t>::min(), "-9.22 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(SizeFormatter::compact(c.bytes, "en_US_POSIX"), c.expected) << c.bytes;
}

// Only the decimal mark changes with the locale; the units stay "MB", "GB" and "bytes" in German
// and French too.
TEST(SizeFormatterTest, CompactFollowsTheLocalesDecimalMark) {
  EXPECT_EQ(SizeFormatter::compact(1500000, "de_DE"), "1,5 MB");
  EXPECT_EQ(SizeFormatter::compact(1234567890, "fr_FR"), "1,23 GB");
  EXPECT_EQ(SizeFormatter::compact(0, "de_DE"), "0 bytes");
  EXPECT_FALSE(SizeFormatter::compact(0).empty());
}

// Lets a test name just the fields it cares about; the others keep their defaults.
FileItem item(FileItem::Fields fields) { return FileItem(std::move(fields)); }

// An unknown size and a size of 0 differ: a file shows "" for the first and "0" for the second. A
// folder shows "<DIR>" until its size is known, a package shows nothing. Digits are written in
// full up to 999,999 and in the compact form from 1,000,000.
TEST(SizeFormatterTest, ColumnText) {
  EXPECT_EQ(SizeFormatter::column(FileItem::parent("/tmp/x")), "<UP>");
  EXPECT_EQ(SizeFormatter::column(item({.url = "/d", .name = "d", .isDirectory = true})), "<DIR>");
  EXPECT_EQ(SizeFormatter::column(item({.url = "/d", .name = "d", .isDirectory = true, .size = 1024})),
            "1" + kNarrowSpace + "024");
  EXPECT_EQ(SizeFormatter::column(item({.url = "/p.app", .name = "p.app", .isDirectory = true, .isPackage = true})),
            "");
  EXPECT_EQ(SizeFormatter::column(item({.url = "/f", .name = "f"})), "");
  EXPECT_EQ(SizeFormatter::column(item({.url = "/f", .name = "f", .size = 0})), "0");
  EXPECT_EQ(SizeFormatter::column(item({.url = "/f", .name = "f", .size = 999999})), "999" + kNarrowSpace + "999");
  EXPECT_EQ(SizeFormatter::column(item({.url = "/f", .name = "f", .size = 1000000})), SizeFormatter::compact(1000000));
}

TEST(PermissionStringTest, NineAccessBits) {
  EXPECT_EQ(permissionString(std::uint16_t{0755}), "rwxr-xr-x");
  // The set-user-ID, set-group-ID and sticky bits are left out, so 04755 reads like 0755.
  EXPECT_EQ(permissionString(std::uint16_t{04755}), "rwxr-xr-x");
  EXPECT_EQ(permissionString(std::uint16_t{07777}), "rwxrwxrwx");
  EXPECT_EQ(permissionString(std::uint16_t{0640}), "rw-r-----");
  EXPECT_EQ(permissionString(std::uint16_t{0}), "---------");
  // One different bit in each group of three, which would reveal swapped groups or letters.
  EXPECT_EQ(permissionString(std::uint16_t{0421}), "r---w---x");
  EXPECT_EQ(permissionString(std::nullopt), "");
  EXPECT_EQ(permissionString(item({.url = "/f", .name = "f", .permissions = 0600})), "rw-------");
  EXPECT_EQ(permissionString(FileItem::parent("/tmp/x")), "");
}

TEST(DateFormattingTest, SharedFormattersUseTheUsersLocaleStyles) {
  // The same address twice: the formatter is made once and shared, not built for each call.
  EXPECT_EQ(&DateFormatting::dateTime(), &DateFormatting::dateTime());
  // This is 2024-05-01 10:20:30 UTC. The expected texts are not spelled out, as they depend on the
  // locale and time zone of whoever runs the test.
  const Date date = dateFromSecondsSince1970(1714558830);
  using Style = DateFormatter::Style;
  EXPECT_EQ(DateFormatting::date().string(date), DateFormatter::withStyles(Style::shortStyle, Style::none).string(date));
  EXPECT_EQ(DateFormatting::time().string(date), DateFormatter::withStyles(Style::none, Style::shortStyle).string(date));
  EXPECT_EQ(DateFormatting::dateTime().string(date),
            DateFormatter::withStyles(Style::mediumStyle, Style::shortStyle).string(date));
  EXPECT_FALSE(DateFormatting::dateTime().string(date).empty());
}

}  // namespace
}  // namespace sorvex
