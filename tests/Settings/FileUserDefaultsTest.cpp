/*
 * Checks that a defaults store backed by a JSON file writes its values to disk, reads them back in
 * a new object, and starts without values when the file is unusable.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "SorvexCore/Settings/FileUserDefaults.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::TempDir;

TEST(FileUserDefaultsTest, KeepsValuesInItsFile) {
  TempDir dir;
  const auto file = dir / "support/defaults.json";
  {
    FileUserDefaults defaults(file);
    EXPECT_FALSE(defaults.object("theme.light"));
    defaults.set("theme.light", std::string("Graphite"));
    defaults.set("theme.followsSystemAppearance", false);
    defaults.set("count", 2.5);
    defaults.set("gone", true);
    defaults.remove("gone");
  }
  // Keys come out sorted, not in the order they were set, and the removed key leaves no trace.
  EXPECT_EQ(testing::readFile(file), R"({
  "count" : 2.5,
  "theme.followsSystemAppearance" : false,
  "theme.light" : "Graphite"
})");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  FileUserDefaults again(file);
  EXPECT_EQ(again.string("theme.light"), "Graphite");
  EXPECT_EQ(again.object("theme.followsSystemAppearance"), UserDefaults::Value(false));
  // A number also reads as a boolean: 2.5 is not zero, so it counts as true.
  EXPECT_TRUE(again.boolean("count"));
}

TEST(FileUserDefaultsTest, HostileFilesStartEmpty) {
  TempDir dir;
  // The last text is a valid object: its array and null are dropped, but "c" survives and is read
  // below.
  for (const char* text : {"", "[1]", "{\"a\": ", "42", "{\"a\": [1], \"b\": null, \"c\": \"x\"}"}) {
    FileUserDefaults defaults(dir.write("d.json", text));
    EXPECT_FALSE(defaults.object("a"));
    EXPECT_FALSE(defaults.object("b"));
  }
  EXPECT_EQ(FileUserDefaults(dir / "d.json").string("c"), "x");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_FALSE(FileUserDefaults(dir / "fifo.json").object("a"));
  EXPECT_EQ(FileUserDefaults::defaultFileURL().filename(), "defaults.json");
}

}  // namespace
}  // namespace sorvex
