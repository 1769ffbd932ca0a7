/*
 * Pins how a file name is split into base and extension and how an extension plus a few flags
 * becomes a FileKind, mostly by running tables of literal rows through a loop. The tables go from
 * the split, over the choice of a kind, to the extension sets and to the raw texts and sort ranks
 * of the kinds. The tests share no state of their own, so they do not depend on their order.
 */
#include "SorvexCore/FileSystem/FileKind.h"

#include <string>

#include <gtest/gtest.h>

namespace sorvex {
namespace {

TEST(FileKindClassifier, SplitName) {
  struct Case {
    std::string name, base, ext;
  };
  // The split is at the last dot. It is given up, leaving the whole name as base, when either side
  // would be empty or when the extension is too long or holds a space, so .bashrc keeps its
  // leading dot and "notes." its trailing one. The row with combining accents has seven letters of
  // two scalars each: 21 bytes and 14 scalars but 7 characters, so the limit of 12 has to count
  // characters as a reader sees them.
  const Case cases[] = {
      {"archive.tar.gz", "archive.tar", "gz"},
      {".hidden.txt", ".hidden", "txt"},
      {".bashrc", ".bashrc", ""},
      {"notes.", "notes.", ""},
      {"...", "...", ""},
      {"Makefile", "Makefile", ""},
      {"", "", ""},
      {"Photo.JPG", "Photo", "JPG"},
      {"a.abcdefghijkl", "a", "abcdefghijkl"},    // 12 characters split
      {"a.abcdefghijklm", "a.abcdefghijklm", ""},  // 13 do not
      {"report.final version", "report.final version", ""},
      {"x.tar\tgz", "x", "tar\tgz"},  // only U+0020 prevents a split
      // Twelve accented letters are 24 bytes but 12 characters.
      {"f.\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "f",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"f.e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81", "f",
       "e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81"},
      {"a.b.", "a.b.", ""},
      {"v1.2", "v1", "2"},
  };
  for (const auto& c : cases) {
    const auto parts = FileKindClassifier::splitName(c.name);
    EXPECT_EQ(parts.base, c.base) << c.name;
    EXPECT_EQ(parts.ext, c.ext) << c.name;
  }
}

TEST(FileKindClassifier, ClassifyFollowsTheRuleOrder) {
  struct Case {
    std::string ext;
    bool isDirectory, isPackage, isSymlink, isExecutable;
    FileKind expected;
  };
  // The same extension recurs with other flags to show which rule wins: zip is a directory as a
  // plain folder but other as a package folder, and pkg is other as a package folder but archive
  // as a file. For files the extension is asked before the executable bit: sh with the bit set
  // stays code, while xyz, which no set claims, is executable with the bit and other without it.
  const Case cases[] = {
      // Symbolic links first, whatever they point to.
      {"app", true, true, true, false, FileKind::symlink},
      {"", true, false, true, false, FileKind::symlink},
      {"txt", false, false, true, true, FileKind::symlink},
      // Folders and packages.
      {"zip", true, false, false, false, FileKind::directory},
      {"", true, false, false, false, FileKind::directory},
      {"app", true, true, false, false, FileKind::executable},
      {"APP", true, true, false, false, FileKind::executable},
      {"pages", true, true, false, false, FileKind::document},
      {"rtfd", true, true, false, false, FileKind::document},
      {"sketch", true, true, false, false, FileKind::image},
      {"photoslibrary", true, true, false, false, FileKind::other},
      {"pkg", true, true, false, false, FileKind::other},
      {"zip", true, true, false, false, FileKind::other},  // never archive as a package folder
      {"swift", true, true, false, false, FileKind::other},
      // A package that is no folder goes on with the file rules.
      {"pkg", false, true, false, false, FileKind::archive},
      {"app", false, true, false, false, FileKind::executable},
      // Files, in set order.
      {"pkg", false, false, false, false, FileKind::archive},
      {"ts", false, false, false, false, FileKind::video},
      {"JPG", false, false, false, false, FileKind::image},
      {"sketch", false, false, false, false, FileKind::image},
      {"flac", false, false, false, false, FileKind::audio},
      {"pages", false, false, false, false, FileKind::document},
      {"tsx", false, false, false, false, FileKind::code},
      {"Dockerfile", false, false, false, false, FileKind::code},
      {"md", false, false, false, false, FileKind::text},
      {"sh", false, false, false, true, FileKind::code},
      {"", false, false, false, true, FileKind::executable},
      {"", false, false, false, false, FileKind::other},
      {"exe", false, false, false, false, FileKind::executable},
      {"AppImage", false, false, false, false, FileKind::executable},
      {"app", false, false, false, false, FileKind::executable},
      {"xyz", false, false, false, true, FileKind::executable},
      {"xyz", false, false, false, false, FileKind::other},
      {"\xE2\x84\xAA" "ey", false, false, false, false, FileKind::document},  // Kelvin sign lower-cases to k
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileKindClassifier::classify(c.ext, c.isDirectory, c.isPackage, c.isSymlink, c.isExecutable),
              c.expected)
        << c.ext << " dir=" << c.isDirectory << " pkg=" << c.isPackage << " link=" << c.isSymlink
        << " exec=" << c.isExecutable;
  }
}

TEST(FileKindClassifier, PackageExtensions) {
  EXPECT_TRUE(FileKindClassifier::isPackageExtension("dSYM"));
  EXPECT_TRUE(FileKindClassifier::isPackageExtension("APP"));
  EXPECT_TRUE(FileKindClassifier::isPackageExtension("bundle"));
  EXPECT_TRUE(FileKindClassifier::isPackageExtension("textClipping"));
  // A member spelt with capitals needs its exact spelling, so neither dsym nor DSYM finds dSYM,
  // whereas APP above does find its lower-case member.
  EXPECT_FALSE(FileKindClassifier::isPackageExtension("dsym"));
  EXPECT_FALSE(FileKindClassifier::isPackageExtension("DSYM"));
  EXPECT_FALSE(FileKindClassifier::isPackageExtension("textclipping"));
  EXPECT_FALSE(FileKindClassifier::isPackageExtension(""));
  EXPECT_FALSE(FileKindClassifier::isPackageExtension("zip"));
}

TEST(FileKindClassifier, ExtensionSetsHoldTheirMembers) {
  struct Set {
    const FileKindClassifier::ExtensionSet& set;
    std::size_t count;
  };
  // These counts have to change together with the sets. An extension dropped by accident shows up
  // here even when no other test uses it.
  const Set sets[] = {
      {FileKindClassifier::archiveExtensions(), 32},  {FileKindClassifier::imageExtensions(), 37},
      {FileKindClassifier::audioExtensions(), 19},    {FileKindClassifier::videoExtensions(), 22},
      {FileKindClassifier::documentExtensions(), 23}, {FileKindClassifier::codeExtensions(), 93},
      {FileKindClassifier::textExtensions(), 20},     {FileKindClassifier::executableExtensions(), 9},
      {FileKindClassifier::packageExtensions(), 55},
  };
  for (const auto& [set, count] : sets) {
    EXPECT_EQ(set.size(), count);
    for (const auto ext : set) {
      // These three members are spelt with capitals. In another member a capital would make it
      // unreachable for a lookup that lower-cases the extension first.
      if (ext == "dSYM" || ext == "textClipping" || ext == "iMovieProject") continue;
      for (const char c : ext) EXPECT_FALSE(c >= 'A' && c <= 'Z') << ext;
    }
  }
}

TEST(FileKind, RawTexts) {
  const std::pair<FileKind, std::string_view> cases[] = {
      {FileKind::directory, "directory"}, {FileKind::parent, "parent"},     {FileKind::symlink, "symlink"},
      {FileKind::executable, "executable"}, {FileKind::archive, "archive"}, {FileKind::image, "image"},
      {FileKind::audio, "audio"},         {FileKind::video, "video"},       {FileKind::document, "document"},
      {FileKind::code, "code"},           {FileKind::text, "text"},         {FileKind::other, "other"},
  };
  // Holds the rank of the row before. The table starts with directory, then parent, which is not
  // rank order, so neither is compared and directory is not remembered; symlink is measured
  // against parent's 0.
  std::uint8_t previousRank = 0;
  for (const auto& [kind, raw] : cases) {
    EXPECT_EQ(rawValue(kind), raw);
    EXPECT_EQ(fromRaw<FileKind>(raw), kind);
    if (kind != FileKind::directory && kind != FileKind::parent) {
      EXPECT_GT(sortOrder(kind), previousRank);
    }
    if (kind != FileKind::directory) previousRank = sortOrder(kind);
  }
  EXPECT_EQ(sortOrder(FileKind::parent), 0);
  EXPECT_EQ(sortOrder(FileKind::directory), 1);
  // The ten kinds from symlink to other rise strictly, so ending at 11 leaves symlink a rank of 2
  // at most.
  EXPECT_EQ(sortOrder(FileKind::other), 11);
  // Raw texts are matched with their case, and an unknown text gives no value rather than
  // FileKind::other.
  EXPECT_EQ(fromRaw<FileKind>("Image"), std::nullopt);
  EXPECT_EQ(fromRaw<FileKind>(""), std::nullopt);
}

}  // namespace
}  // namespace sorvex
