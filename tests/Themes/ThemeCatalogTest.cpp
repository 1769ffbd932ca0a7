/*
 * Checks how a theme catalog is built from a built-in folder and a user folder: which files it
 * picks up, how it orders and looks up entries, and how a file that will not load becomes a
 * failure without stopping the rest. The tests fill temporary folders with theme texts first and
 * construct the catalog over them afterwards, then compare its names, entries and failures. User
 * themes may build on built-in ones but not on each other, and several tests depend on that split.
 * The last test runs against the themes the program ships.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "SorvexCore/Platform/SupportFolder.h"
#include "SorvexCore/Themes/ThemeCatalog.h"
#include "Support/TempDir.h"
#include "ThemeFixtures.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::goodThemeObject;
using testing::TempDir;

// Gives a complete theme, so it loads without a parent. The author is what lets a test tell two
// themes of the same name apart.
std::string themeText(const std::string& name, const std::string& author = "Tester") {
  json object = goodThemeObject(name);
  object["author"] = author;
  return object.dump();
}

// Keeps the order of the input, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> fileNames(const std::vector<fs::path>& files) {
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.filename().string());
  return names;
}

// Letters are lower-cased, beyond ASCII too, while digits, hyphens and underscores stay. Each
// other character becomes one hyphen and runs are not collapsed, so "x:/y" gives "x--y.json".
// Slashes and dots are replaced as well, which keeps a name such as ".." from acting as a path.
// The mapping is not one to one: "A B" and "a-b" share a file name.
TEST(ThemeCatalogTest, FileNames) {
  struct Case {
    const char* name;
    const char* file;
  };
  const Case cases[] = {
      {"Corvane Dark", "corvane-dark.json"}, {"Corvane Classic", "corvane-classic.json"},
      {"My Theme!", "my-theme-.json"},       {"A/B", "a-b.json"},
      {"Été 2024", "été-2024.json"},         {"a_b-c", "a_b-c.json"},
      {"", ".json"},                         {"A B", "a-b.json"},
      {"a-b", "a-b.json"},                   {"x:/y", "x--y.json"},
      {"Ελληνικά ١٢", "ελληνικά-١٢.json"},  {"..", "--.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(ThemeCatalog::fileName(c.name), c.file) << c.name;
}

// The extension matches in either case, while dot files and names that merely contain ".json" are
// left out. Names sort by their bytes, so capitals come before small letters.
TEST(ThemeCatalogTest, JSONFiles) {
  TempDir dir;
  for (const char* name : {"Dark.JSON", ".hidden.json", "theme.json.bak", "B.json", "a.json", "notes.txt"}) dir.write(name, "{}");
  dir.mkdir("x.json");
  // Only the name decides what is listed: the pipe and the folder both appear in the result.
  // Refusing them is left to loading, which HostileFilesFailAlone covers.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  // The byte 0xFF cannot occur in UTF-8, so the listing has to carry file names through as raw
  // bytes.
  dir.write(std::string("bad\xff.json"), "{}");
  EXPECT_EQ(fileNames(ThemeCatalog::jsonFiles(dir.path())),
            (std::vector<std::string>{"B.json", "Dark.JSON", "a.json", "bad\xff.json", "pipe.json", "x.json"}));
  EXPECT_TRUE(ThemeCatalog::jsonFiles(dir / "missing").empty());
  EXPECT_TRUE(ThemeCatalog::jsonFiles(std::nullopt).empty());
}

TEST(ThemeCatalogTest, DefaultFolders) {
  EXPECT_EQ(ThemeCatalog::defaultUserThemesDirectory(), defaultUserThemesDirectory());
  auto builtIn = ThemeCatalog::builtInThemesDirectory();
  ASSERT_TRUE(builtIn);
  EXPECT_EQ(builtIn->filename(), "Themes");
}

TEST(ThemeCatalogTest, EmptyFolders) {
  TempDir dir;
  // Without a built-in folder the catalog still works, and constructing it creates the user folder
  // along with its missing parent.
  ThemeCatalog catalog(dir / "user/Themes", std::nullopt);
  EXPECT_TRUE(fs::is_directory(dir / "user/Themes"));
  EXPECT_TRUE(catalog.entries().empty());
  EXPECT_TRUE(catalog.failures().empty());
  EXPECT_TRUE(catalog.names().empty());
}

// Within each group, names known from the shipped set come first in the shipped order, then the
// others: Aurora follows High Contrast although its file sorts first, and the user's Graphite
// precedes Alpha. Built-ins precede user themes.
TEST(ThemeCatalogTest, EntryOrderAndLookups) {
  TempDir builtIn, user;
  builtIn.write("high.json", themeText("High Contrast"));
  builtIn.write("aurora.json", themeText("Aurora"));
  builtIn.write("dark.json", themeText("Corvane Dark"));
  builtIn.write("classic.json", themeText("Corvane Classic", "builtin"));
  user.write("z.json", themeText("zeta"));
  user.write("a.json", themeText("Alpha"));
  user.write("g.json", themeText("Graphite"));
  user.write("c.json", themeText("Corvane Classic", "user"));
  ThemeCatalog catalog(user.path(), builtIn.path());
  EXPECT_TRUE(catalog.failures().empty());
  EXPECT_EQ(catalog.names(), (std::vector<std::string>{"Corvane Classic", "Corvane Dark", "High Contrast", "Aurora",
                                                       "Corvane Classic", "Graphite", "Alpha", "zeta"}));
  EXPECT_EQ(catalog.builtInThemes().size(), 4u);
  EXPECT_EQ(catalog.userThemes().size(), 4u);
  EXPECT_EQ(catalog.userThemes().front().fileURL(), user / "c.json");
  // Both folders hold this name. Both entries stay listed, but a lookup by name gives the built-in
  // one.
  auto classic = catalog.entry("Corvane Classic");
  ASSERT_TRUE(classic);
  EXPECT_TRUE(classic->isBuiltIn());
  EXPECT_EQ(classic->theme.author, "builtin");
  // Only the user's entries are seen to carry a file path; a built-in entry reports none.
  EXPECT_EQ(classic->fileURL(), std::nullopt);
  EXPECT_EQ(catalog.theme("Corvane Classic")->author, "builtin");
  // Lookup is exact, so a name differing only in case is not found.
  EXPECT_FALSE(catalog.entry("corvane dark"));
  EXPECT_EQ(catalog.themes(ThemeAppearance::light).size(), 8u);
  EXPECT_TRUE(catalog.themes(ThemeAppearance::dark).empty());
  EXPECT_TRUE(catalog.builtInDictionary("Aurora"));
  EXPECT_FALSE(catalog.builtInDictionary("Alpha"));
}

TEST(ThemeCatalogTest, InheritanceOnlyFromBuiltIns) {
  TempDir builtIn, user;
  builtIn.write("base.json", themeText("Base"));
  user.write("child.json", R"({"name": "Child", "inherits": "Base", "appearance": "dark"})");
  // Child loads, yet it is a user theme and therefore unknown as a parent.
  user.write("grandchild.json", R"({"name": "Grandchild", "inherits": "Child"})");
  user.write("broken.json", "{ nope");
  ThemeCatalog catalog(user.path(), builtIn.path());
  auto child = catalog.entry("Child");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->theme.appearance, ThemeAppearance::dark);
  EXPECT_EQ(child->theme.inherits, "Base");
  EXPECT_TRUE(child->issues.empty());
  auto failures = catalog.failures();
  ASSERT_EQ(failures.size(), 2u);
  // Failures come in file name order: broken.json before grandchild.json.
  EXPECT_EQ(failures[0].url, user / "broken.json");
  EXPECT_TRUE(failures[0].error.description().starts_with("Invalid value at : Malformed JSON: "));
  EXPECT_EQ(failures[1].url, user / "grandchild.json");
  EXPECT_EQ(failures[1].error.description(), "Theme inherits from unknown theme 'Child'");
  EXPECT_EQ(catalog.names(), (std::vector<std::string>{"Base", "Child"}));

  // The loader handed out keeps the built-in table of its time.
  auto loader = catalog.loader();
  EXPECT_TRUE(loader.loadData(R"({"name": "X", "inherits": "Base"})"));
  EXPECT_FALSE(loader.loadData(R"({"name": "X", "inherits": "Child"})"));
}

// The two lookups differ here: entry() returns the first file's theme, while inheritance resolves
// to the later file's, so the child gets the author "second".
TEST(ThemeCatalogTest, TwoBuiltInsOfOneName) {
  TempDir builtIn, user;
  builtIn.write("1.json", themeText("Same", "first"));
  builtIn.write("2.json", themeText("Same", "second"));
  user.write("child.json", R"({"name": "Child", "inherits": "Same"})");
  ThemeCatalog catalog(user.path(), builtIn.path());
  EXPECT_EQ(catalog.names(), (std::vector<std::string>{"Same", "Same", "Child"}));
  EXPECT_EQ(catalog.entry("Same")->theme.author, "first");
  EXPECT_EQ(catalog.entry("Child")->theme.author, "second");
}

TEST(ThemeCatalogTest, HostileFilesFailAlone) {
  TempDir builtIn, user;
  builtIn.write("base.json", themeText("Base"));
  // Opening a pipe for reading normally waits for a writer, and none exists here, so a loader that
  // simply opened it would hang the test.
  ASSERT_EQ(::mkfifo((user / "fifo.json").c_str(), 0600), 0);
  user.mkdir("folder.json");
  user.write("array.json", "[]");
  user.write("good.json", themeText("Good"));
  ThemeCatalog catalog(user.path(), builtIn.path());
  EXPECT_EQ(catalog.names(), (std::vector<std::string>{"Base", "Good"}));
  auto failures = catalog.failures();
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].error.description(), "Theme file is not a JSON object");
  EXPECT_TRUE(failures[1].error.description().starts_with("Cannot read " + (user / "fifo.json").string()));
  EXPECT_TRUE(failures[2].error.description().starts_with("Cannot read " + (user / "folder.json").string()));
}

TEST(ThemeCatalogTest, ShippedThemes) {
  TempDir user;
  ThemeCatalog catalog(user.path());
  EXPECT_TRUE(catalog.failures().empty());
  // The expectation above does not end the test, so this loop can still name each file that failed
  // and why.
  for (const auto& failure : catalog.failures()) ADD_FAILURE() << failure.url << ": " << failure.error.description();
  EXPECT_EQ(catalog.names(), (std::vector<std::string>{"Corvane Classic", "Corvane Dark", "Maravel Blue", "Graphite",
                                                       "Solarized Light", "Solarized Dark", "High Contrast"}));
  for (const auto& entry : catalog.entries()) {
    // The streamed part is evaluated only when the expectation fails, so the issue texts are not
    // gathered for a sound theme.
    EXPECT_TRUE(entry.issues.empty()) << entry.name() << ": " << ::testing::PrintToString([&] {
      std::vector<std::string> texts;
      for (const auto& issue : entry.issues) texts.push_back(issue.description());
      return texts;
    }());
    // Ties each shipped theme's name to its file: renaming one without the other fails here.
    EXPECT_TRUE(fs::exists(*ThemeCatalog::builtInThemesDirectory() / ThemeCatalog::fileName(entry.name()))) << entry.name();
  }
  EXPECT_EQ(catalog.entry("Corvane Classic")->appearance(), ThemeAppearance::light);
  EXPECT_EQ(catalog.entry("Solarized Light")->appearance(), ThemeAppearance::light);
  EXPECT_EQ(catalog.entry("Corvane Dark")->appearance(), ThemeAppearance::dark);
  EXPECT_EQ(catalog.entry("Solarized Dark")->appearance(), ThemeAppearance::dark);
  EXPECT_FALSE(catalog.themes(ThemeAppearance::light).empty());
  EXPECT_FALSE(catalog.themes(ThemeAppearance::dark).empty());
}

}  // namespace
}  // namespace sorvex
