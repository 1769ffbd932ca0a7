/*
 * These tests run the profile catalog against real folders: it scans a user folder and an optional
 * built-in one, turns each readable profile into an entry and each bad file into a recorded
 * failure, and can save, import, export and reload. Since construction already scans, a test puts
 * its files in place before it creates the catalog. Results are checked both through the catalog's
 * lists and through the bytes and modes on disk. Parsing and the check against known commands are
 * separate steps of the loader, and some tests call it directly to tell them apart.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "SorvexCore/Commands/CommandRegistry.h"
#include "SorvexCore/Commands/ProfileCatalog.h"
#include "SorvexCore/Commands/ProfileLoader.h"
#include "SorvexCore/Foundation/ResourceBundle.h"
#include "SorvexCore/Platform/SystemError.h"
#include "SorvexCore/Themes/ThemeCatalog.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The exact bytes the writer produces: sorted keys, two-space indentation, a space on both sides
// of the colon, "\/" for a slash, the ellipsis unescaped and no newline at the end. As a raw
// string the backslash is literal. Reformatting this text breaks the byte comparisons.
constexpr std::string_view kExactText = R"({
  "basedOn" : "Corvane",
  "bindings" : {
    "Ctrl+Insert" : "files.copy",
    "F5" : "files.copy",
    "Shift+F6" : "files.rename"
  },
  "description" : "Copy keys…",
  "functionBarLabels" : {
    "shift" : {
      "F6" : "Rename"
    }
  },
  "name" : "My Keys\/2",
  "suppressedDefaults" : [
    "demo.run"
  ]
})";

// The arguments are pasted in without escaping, so they must already be valid inside JSON, and
// bindings must be a whole object. The default binding is one that loads without failure.
std::string profileText(std::string_view name, std::string_view description = "",
                        std::string_view bindings = R"({"F5": "files.copy"})") {
  return R"({"name": ")" + std::string(name) + R"(", "description": ")" + std::string(description) +
         R"(", "bindings": )" + std::string(bindings) + R"(, "functionBarLabels": {}})";
}

// Every name in the folder with its bytes (a folder's bytes are "<folder>").
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  // With an error code, a folder that does not exist yields an empty map instead of an exception,
  // so "nothing was written" can be checked without first asking whether the folder exists.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const auto name = entry.path().filename().string();
    // Only regular files are opened. Other entries get a fixed marker, so a FIFO, for example,
    // cannot block the read.
    files[name] = entry.is_regular_file() ? testing::readFile(entry.path()) : "<other>";
  }
  return files;
}

// Failures become "file name: reason" strings so that a mismatch prints what went wrong.
std::vector<std::string> failureTexts(const ProfileCatalog& catalog) {
  std::vector<std::string> texts;
  for (const auto& failure : catalog.failures()) texts.push_back(failure.url.filename().string() + ": " + failure.error.description());
  return texts;
}

// The order of the members matters: temp is initialised first because both paths derive from it,
// and it is destroyed last. The built-in folder is created here, whereas user is only a path until
// a test or the catalog creates it.
struct Fixture {
  TempDir temp;
  CommandRegistry registry;
  fs::path user = temp / "user";
  fs::path builtIn = temp.mkdir("builtIn");
};

TEST(ProfileCatalogTest, ExactTextSavesExportsAndReadsBackUnchanged) {
  Fixture f;
  ProfileCatalog catalog(f.registry, f.user, f.builtIn);
  const fs::path source = f.temp.write("source.json", kExactText);
  auto profile = ProfileLoader().loadFile(source);
  ASSERT_TRUE(profile.has_value()) << profile.error().description();
  // The escaped slash in the file is an ordinary slash in memory and becomes "\/" again on
  // writing.
  EXPECT_EQ(profile->name, "My Keys/2");
  EXPECT_EQ(profile->description, "Copy keys\u2026");
  EXPECT_EQ(profile->basedOn, "Corvane");

  ASSERT_TRUE(catalog.save(*profile).has_value());
  // The file name is derived from the profile name: "My Keys/2" is lowercased, and the space and
  // the slash each become a hyphen. The slash therefore cannot lead into a subfolder.
  EXPECT_EQ(testing::readFile(f.user / "my-keys-2.json"), kExactText);
  const fs::path exported = f.temp / "exported.json";
  ASSERT_TRUE(catalog.exportProfile(*profile, exported).has_value());
  EXPECT_EQ(testing::readFile(exported), kExactText);

  auto again = ProfileLoader().loadFile(f.user / "my-keys-2.json");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *profile);
  EXPECT_EQ(ProfileCatalog::encode(*again), std::string(kExactText));

  // Has an independent JSON parser read both files, so a mistake shared by our reader and writer
  // would still show. The script sits in single shell quotes and so uses only double quotes
  // itself. The paths are appended unquoted and must not contain spaces. A failed assert gives a
  // non-zero exit code.
  const std::string check =
      "python3 -c 'import json, sys\n"
      "expected = {\"basedOn\": \"Corvane\", \"bindings\": {\"Ctrl+Insert\": \"files.copy\", \"F5\": \"files.copy\",\n"
      "  \"Shift+F6\": \"files.rename\"}, \"description\": \"Copy keys\\u2026\",\n"
      "  \"functionBarLabels\": {\"shift\": {\"F6\": \"Rename\"}}, \"name\": \"My Keys/2\",\n"
      "  \"suppressedDefaults\": [\"demo.run\"]}\n"
      "for path in sys.argv[1:]:\n"
      "    assert json.load(open(path, encoding=\"utf-8\")) == expected, path\n' " +
      (f.user / "my-keys-2.json").string() + " " + exported.string();
  auto result = testing::runShell(check);
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(ProfileCatalogTest, BuiltInProfilesLoadAndAreStoredAsSaveWritesThem) {
  Fixture f;
  auto folder = ProfileCatalog::builtInProfilesDirectory();
  ASSERT_TRUE(folder.has_value());
  // Without a third argument the catalog uses its own built-in folder, the same one looked up
  // above.
  ProfileCatalog catalog(f.registry, f.user);
  EXPECT_EQ(failureTexts(catalog), std::vector<std::string>{});
  EXPECT_EQ(catalog.names(), (std::vector<std::string>{"Corvane", "Commander", "Native"}));
  for (const auto& entry : catalog.entries()) {
    SCOPED_TRACE(entry.name());
    EXPECT_TRUE(entry.isBuiltIn());
    const fs::path resource = *folder / ThemeCatalog::fileName(entry.name());
    const fs::path exported = f.temp / "export.json";
    ASSERT_TRUE(catalog.exportProfile(entry.profile, exported).has_value());
    // The shipped files must match the writer's output byte for byte, so a profile edited by hand
    // has to keep that exact formatting. Each round exports to the same path, which also relies on
    // export replacing an existing file.
    EXPECT_EQ(testing::readFile(exported), testing::readFile(resource));
    // Each binding must have a key text that parses and a command the registry knows.
    for (const auto& [text, command] : entry.profile.bindings) {
      EXPECT_TRUE(KeyStroke::parse(text).has_value()) << text;
      EXPECT_TRUE(f.registry.descriptor(command).has_value()) << command.rawValue;
    }
  }
  auto corvane = catalog.defaultProfile();
  ASSERT_TRUE(corvane.has_value());
  EXPECT_EQ(corvane->name, "Corvane");
  // What the toolbar's tooltips promise.
  const std::vector<std::pair<std::string, std::string>> promised = {
      {"F1", "app.help"},  {"Shift+F1", "app.helpContext"}, {"F3", "files.view"},         {"F4", "files.edit"},
      {"F5", "files.copy"}, {"F6", "files.move"},           {"F7", "files.newDirectory"}, {"F8", "files.trash"}};
  for (const auto& [stroke, command] : promised) {
    EXPECT_EQ(corvane->command(*KeyStroke::parse(stroke)), CommandID(command)) << stroke;
  }
}

TEST(ProfileCatalogTest, ScansInFileNameOrderAndRecordsFailures) {
  Fixture f;
  // The files are created out of order so that the sorted result comes from the scan. The
  // extension matches in any case ("a.JSON"), while hidden names, "notes.txt" and "c.json.bak" are
  // passed over without a failure.
  f.temp.write("user/b.json", "{");
  f.temp.write("user/a.JSON", "[]");
  f.temp.write("user/.hidden.json", "{");
  f.temp.write("user/notes.txt", "{");
  f.temp.write("user/c.json.bak", "{");
  f.temp.mkdir("user/d.json");
  // A dangling link: its name matches, but opening it finds nothing.
  fs::create_symlink(f.temp / "nowhere", f.user / "e.json");
  // Opening a FIFO for reading normally blocks until a writer appears, so the scan has to refuse
  // it rather than wait.
  ASSERT_EQ(::mkfifo((f.user / "f.json").c_str(), 0600), 0);
  // The explicit length of 15 keeps the NUL inside the name; as a plain C string the text would
  // end right after the x.
  f.temp.write("user/g.json", std::string("{\"name\": \"x\0\", ", 15));
  // The byte 0xFF never occurs in valid UTF-8. Such a file name must still load, and its path must
  // keep the raw byte.
  f.temp.write("user/\xff.json", profileText("Raw"));
  ProfileCatalog catalog(f.registry, f.user, f.builtIn);

  const auto failures = catalog.failures();
  std::vector<std::string> files;
  for (const auto& failure : failures) files.push_back(failure.url.filename().string());
  EXPECT_EQ(files, (std::vector<std::string>{"a.JSON", "b.json", "d.json", "e.json", "f.json", "g.json"}));
  ASSERT_EQ(failures.size(), 6u);
  EXPECT_EQ(failures[0].url, f.user / "a.JSON");
  // "[]" is valid JSON but not an object, and is reported as malformed like the broken text in
  // "b.json".
  EXPECT_EQ(failures[0].error.kind, ProfileError::Kind::malformed);
  EXPECT_TRUE(failures[1].error.description().starts_with("Malformed profile: ")) << failures[1].error.description();
  // A folder whose name matches is recorded as a failure, not silently skipped.
  EXPECT_EQ(failures[2].error, ProfileError::io("Cannot read " + (f.user / "d.json").string() + ": Is a directory"));
  EXPECT_EQ(failures[3].error,
            ProfileError::io("Cannot read " + (f.user / "e.json").string() + ": No such file or directory"));
  EXPECT_EQ(failures[4].error, ProfileError::io("Cannot read " + (f.user / "f.json").string() + ": " + "Not a regular file"));
  EXPECT_EQ(failures[5].error.kind, ProfileError::Kind::malformed);
  // The reload went on past every failure.
  EXPECT_EQ(catalog.names(), std::vector<std::string>{"Raw"});
  EXPECT_EQ(catalog.entries()[0].source, ProfileEntry::Source::user(f.user / "\xff.json"));
}

TEST(ProfileCatalogTest, LoadFailuresSayWhatIsWrong) {
  Fixture f;
  struct Case {
    const char* what;
    std::string content;
    std::string expected;
  };
  // Bad items are sorted and listed once: "files.nonexistent" is bound twice but named once, and
  // "alpha.run" comes before "zeta.run" although F1 is bound to the latter. The valid F5 is left
  // out, and so is the command with the "plugin." prefix.
  const std::vector<Case> cases = {
      {"unparsable strokes", profileText("P", "", R"({"Hyper+A": "files.copy", "Ctrl+": "files.copy", "F5": "files.copy"})"),
       "Unparsable key strokes: Ctrl+, Hyper+A"},
      {"unknown commands",
       profileText("P", "", R"({"F1": "files.nonexistent", "F2": "files.nonexistent", "F3": "plugin.example.run"})"),
       "Unknown commands: files.nonexistent"},
      {"several unknown commands", profileText("P", "", R"({"F1": "zeta.run", "F2": "alpha.run"})"),
       "Unknown commands: alpha.run, zeta.run"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    TempDir user;
    testing::TempDir builtIn;
    // The bad file goes into the built-in folder, which shows that failures are recorded there
    // just as in the user folder.
    builtIn.write("p.json", testCase.content);
    ProfileCatalog catalog(f.registry, user.path(), builtIn.path());
    ASSERT_EQ(catalog.failures().size(), 1u);
    EXPECT_EQ(catalog.failures()[0].error.description(), testCase.expected);
    EXPECT_EQ(catalog.failures()[0].url, builtIn / "p.json");
    EXPECT_TRUE(catalog.entries().empty());
  }
  auto malformed = ProfileLoader().loadData("not json");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(malformed.error().description().starts_with("Malformed profile: "));
  auto missing = ProfileLoader().loadFile(f.temp / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().description(), "Cannot read " + (f.temp / "missing.json").string() + ": No such file or directory");
  // A file far larger than any profile is refused before it is read.
  const fs::path huge = f.temp.write("huge.json", "{");
  // One byte above the limit. Growing the file leaves "{" at its start, so without the size check
  // it would be reported as malformed instead of too large.
  fs::resize_file(huge, ProfileLoader::kMaxFileBytes + 1);
  auto refused = ProfileLoader().loadFile(huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ProfileError::io("Cannot read " + huge.string() + ": " + systemErrorText(EFBIG)));
  // The loader leaves commands to validate.
  auto unknown = ProfileLoader().loadData(profileText("P", "", R"({"F1": "files.nonexistent"})"));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(ProfileLoader().validate(*unknown, f.registry),
            std::unexpected(ProfileError::unknownCommands({"files.nonexistent"})));
}

TEST(ProfileCatalogTest, DisplayOrderAndShadowing) {
  Fixture f;
  // Written in a mixed order; the display order must not depend on when the files were created.
  for (const char* name : {"Native", "Corvane", "Zeta", "Commander"}) {
    f.temp.write("builtIn/" + ThemeCatalog::fileName(name), profileText(name, "built in"));
  }
  for (const char* name : {"Zeta", "Native", "Alpha", "Corvane", "Commander"}) {
    f.temp.write("user/" + ThemeCatalog::fileName(name), profileText(name, "user"));
  }
  ProfileCatalog catalog(f.registry, f.user, f.builtIn);
  // Four built-in entries, then five from the user folder. Within each group Corvane, Commander
  // and Native lead in that fixed order and the others follow by name, so a name held in both
  // folders appears twice.
  EXPECT_EQ(catalog.names(), (std::vector<std::string>{"Corvane", "Commander", "Native", "Zeta", "Corvane", "Commander",
                                                       "Native", "Alpha", "Zeta"}));
  auto entries = catalog.entries();
  ASSERT_EQ(entries.size(), 9u);
  for (std::size_t index = 0; index < entries.size(); ++index) EXPECT_EQ(entries[index].isBuiltIn(), index < 4) << index;
  EXPECT_EQ(entries[4].source, ProfileEntry::Source::user(f.user / "corvane.json"));
  // Both folders have a Corvane, and lookup by name returns the built-in one. A user file of the
  // same name is listed but does not replace it.
  EXPECT_EQ(catalog.profile("Corvane")->description, "built in");
  EXPECT_EQ(catalog.profile("Alpha")->description, "user");
  // Lookup is case-sensitive, although the derived file name is lowercase.
  EXPECT_EQ(catalog.profile("alpha"), std::nullopt);
  EXPECT_EQ(catalog.defaultProfile()->description, "built in");
}

TEST(ProfileCatalogTest, DefaultProfile) {
  Fixture f;
  {
    // No built-in folder is given and the user folder has no files, which leaves an empty catalog
    // without a default and without failures.
    ProfileCatalog catalog(f.registry, f.user, std::nullopt);
    EXPECT_EQ(catalog.defaultProfile(), std::nullopt);
    EXPECT_TRUE(catalog.names().empty());
    EXPECT_TRUE(catalog.failures().empty());
  }
  f.temp.write("user/b.json", profileText("Beta"));
  f.temp.write("user/n.json", profileText("Native"));
  ProfileCatalog catalog(f.registry, f.user, f.temp / "missing");
  EXPECT_EQ(catalog.names(), (std::vector<std::string>{"Native", "Beta"}));
  // With no Corvane present the default falls to Native, which is also first in the display order.
  EXPECT_EQ(catalog.defaultProfile()->name, "Native");
}

TEST(ProfileCatalogTest, CreatesAMissingUserFolder) {
  Fixture f;
  const fs::path user = f.temp / "a" / "b" / "Profiles";
  ProfileCatalog catalog(f.registry, user, f.builtIn);
  struct stat info {};
  ASSERT_EQ(::stat(user.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask 0077 covers every group and other bit, so the created folder must be accessible to
  // its owner alone.
  EXPECT_EQ(info.st_mode & 0077, 0u);
  EXPECT_EQ(catalog.userProfilesDirectory(), user);
}

TEST(ProfileCatalogTest, SavingReplacesTheFileAndKeepsItsMode) {
  Fixture f;
  ProfileCatalog catalog(f.registry, f.user, f.builtIn);
  KeyboardProfile profile("My Keys/2", "first", {{"F5", "files.copy"}}, {});
  ASSERT_TRUE(catalog.save(profile).has_value());
  EXPECT_EQ(catalog.names(), std::vector<std::string>{"My Keys/2"});
  // Set after the first save, so the mode checked at the end must have survived the second one.
  ASSERT_EQ(::chmod((f.user / "my-keys-2.json").c_str(), 0600), 0);

  profile.description = "second";
  ASSERT_TRUE(catalog.save(profile).has_value());
  // Exactly one file remains: the second save reused the name and left no temporary file behind.
  EXPECT_EQ(snapshot(f.user).size(), 1u);
  EXPECT_EQ(catalog.profile("My Keys/2")->description, "second");
  struct stat info {};
  ASSERT_EQ(::stat((f.user / "my-keys-2.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(ProfileCatalogTest, FailedImportsChangeNothing) {
  Fixture f;
  ProfileCatalog catalog(f.registry, f.user, f.builtIn);
  // The bad files below that can be parsed far enough mostly carry this same name, so an import
  // that wrote before checking would overwrite this profile and show up in the snapshot.
  ASSERT_TRUE(catalog.save(KeyboardProfile("My Keys/2", "kept", {{"F5", "files.copy"}}, {})).has_value());
  const auto folderBefore = snapshot(f.user);
  const auto entriesBefore = catalog.entries();

  f.temp.mkdir("folder.json");
  ASSERT_EQ(::mkfifo((f.temp / "fifo.json").c_str(), 0600), 0);
  struct Case {
    const char* what;
    fs::path file;
    ProfileError::Kind kind;
  };
  // "m.json" is malformed because it lacks required keys. The nameless profile gets the io kind,
  // since it is refused by the saving step and not by the loader.
  const std::vector<Case> cases = {
      {"malformed", f.temp.write("m.json", R"({"name": "My Keys/2", "description": ""})"), ProfileError::Kind::malformed},
      {"unparsable", f.temp.write("u.json", profileText("My Keys/2", "", R"({"Hyper+A": "files.copy"})")),
       ProfileError::Kind::invalidKeyStrokes},
      {"unknown command", f.temp.write("c.json", profileText("My Keys/2", "", R"({"F5": "files.nonexistent"})")),
       ProfileError::Kind::unknownCommands},
      {"missing", f.temp / "missing.json", ProfileError::Kind::io},
      {"a folder", f.temp / "folder.json", ProfileError::Kind::io},
      {"a FIFO", f.temp / "fifo.json", ProfileError::Kind::io},
      {"nameless", f.temp.write("n.json", profileText("")), ProfileError::Kind::io},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    auto imported = catalog.importProfile(testCase.file);
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().kind, testCase.kind);
    // Checked after each case, both on disk and in memory, so a partial change is traced to the
    // import that caused it.
    EXPECT_EQ(snapshot(f.user), folderBefore);
    EXPECT_EQ(catalog.entries(), entriesBefore);
  }

  auto imported = catalog.importProfile(f.temp.write("ok.json", profileText("My Keys/2", "imported")));
  ASSERT_TRUE(imported.has_value());
  // The result is the name inside the profile, not the file name "ok.json".
  EXPECT_EQ(*imported, "My Keys/2");
  EXPECT_EQ(catalog.profile("My Keys/2")->description, "imported");
}

TEST(ProfileCatalogTest, ANamelessProfileIsRefused) {
  Fixture f;
  ProfileCatalog catalog(f.registry, f.user, f.builtIn);
  auto saved = catalog.save(KeyboardProfile("", "", {{"F5", "files.copy"}}, {}));
  // The name is what the file name is made from, so an empty one is refused before anything is
  // written; import reports the same error.
  EXPECT_EQ(saved, std::unexpected(ProfileError::io("Cannot save a profile without a name")));
  EXPECT_TRUE(snapshot(f.user).empty());
  auto imported = catalog.importProfile(f.temp.write("n.json", profileText("")));
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().description(), "Cannot save a profile without a name");
  EXPECT_TRUE(snapshot(f.user).empty());
  EXPECT_TRUE(catalog.entries().empty());
}

TEST(ProfileCatalogTest, WriteFailuresReportTheSystemError) {
  Fixture f;
  f.temp.write("builtIn/k.json", profileText("Kept"));
  // A path below a regular file can never become a folder, whoever runs the test, whereas a
  // permission bit would not stop root.
  const fs::path blocked = f.temp.write("plain") / "Profiles";  // below a regular file
  // Construction succeeds even though the user folder cannot be created, and the built-in profile
  // is still listed.
  ProfileCatalog catalog(f.registry, blocked, f.builtIn);
  const auto before = catalog.entries();
  ASSERT_EQ(before.size(), 1u);
  auto saved = catalog.save(KeyboardProfile("New", "", {}, {}));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), ProfileError::io("Cannot write " + (blocked / "new.json").string() + ": Not a directory"));
  EXPECT_EQ(catalog.entries(), before);

  const fs::path missing = f.temp / "missing" / "out.json";
  // Export does not create missing parent folders, as the last check confirms.
  auto exported = catalog.exportProfile(before[0].profile, missing);
  ASSERT_FALSE(exported.has_value());
  EXPECT_TRUE(exported.error().description().ends_with(": No such file or directory")) << exported.error().description();
  EXPECT_FALSE(fs::exists(f.temp / "missing"));
}

TEST(ProfileCatalogTest, ReadersSeeWholeListsWhileReloading) {
  Fixture f;
  for (const char* name : {"A", "B", "C"}) f.temp.write("user/" + ThemeCatalog::fileName(name), profileText(name));
  ProfileCatalog catalog(f.registry, f.user, f.builtIn);
  std::vector<std::thread> threads;
  // Four threads with 20 rounds each make 80 overlapping reloads. Every read must return all three
  // names, so a reload has to put its finished list in place in one step and never expose a
  // half-filled one.
  for (int index = 0; index < 4; ++index) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        catalog.reload();
        EXPECT_EQ(catalog.names(), (std::vector<std::string>{"A", "B", "C"}));
      }
    });
  }
  // The threads use the catalog by reference, so they must finish before it goes out of scope;
  // destroying a std::thread that has not been joined would also terminate the program.
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace sorvex
