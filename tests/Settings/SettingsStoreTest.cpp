/*
 * Tests how SettingsStore loads settings, applies changes and writes them to disk. An update runs
 * a function on the settings; if the result differs, the store calls its onChange callback, posts
 * a notification, and saves at once or after a delay. Delayed saves wait on a manual clock, so the
 * tests advance it and then drain the main queue before they look at the file. What was saved is
 * judged by reading the file again, and failed saves by captured log lines. The last tests follow
 * the environment variables that choose the support folder.
 */
#include "SorvexCore/Settings/SettingsStore.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Log.h"
#include "SorvexCore/Platform/NotificationCenter.h"
#include "SorvexCore/Platform/SupportFolder.h"
#include "Support/LockTestFileSystem.h"
#include "Support/MainQueue.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::drainMain;
using testing::kPatience;
using testing::readFile;

// Collects log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds this, so the object must not move while installed. Captures may nest if they
    // end in reverse order, as locals do: each one puts back the sink it found.
    previous_ = setLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink(previous_); }
  std::vector<std::string> lines() const {
    // Returns a copy made under the lock, so the caller can go through it while further lines
    // arrive.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  LogSink previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Keeps the setuid, setgid and sticky bits along with the permissions, so a comparison with 0700
// also shows that none of them is set. If stat fails, the test is marked failed and the result is
// 0.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  // With the manual clock in place, a delayed save becomes due only when a test advances the time.
  void SetUp() override { Clock::setShared(clock); }
  void TearDown() override {
    // Work still queued has to run while the manual clock and the temporary folder exist, so the
    // queue is drained before the clock is taken away.
    drainMain();
    Clock::setShared(nullptr);
  }

  fs::path file() const { return dir / "settings.json"; }
  // Decodes the file afresh on each call, so it shows what was written and not what a store holds
  // in memory.
  std::optional<Settings> onDisk() const { return SettingsStore::load(file()); }

  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(SettingsStoreTest, LoadsTheFileOrTheDefaultsAndWritesNothingUntilAChange) {
  auto missing = SettingsStore::make(file());
  EXPECT_EQ(missing->settings(), Settings());
  EXPECT_FALSE(fs::exists(file()));

  Settings custom;
  custom.showHidden = true;
  custom.left.paths = {"/srv"};
  dir.write("settings.json", custom.toJSON()->dump());
  auto loaded = SettingsStore::make(file());
  EXPECT_EQ(loaded->settings(), custom);
  EXPECT_EQ(loaded->fileURL(), file());
}

TEST_F(SettingsStoreTest, AnUnchangedResultDoesNothing) {
  auto store = SettingsStore::make(file());
  int changes = 0;
  store->setOnChange([&](const Settings&) { ++changes; });
  int posts = 0;
  auto token = NotificationCenter::shared().addObserver(SettingsStore::didChange, nullptr,
                                                        [&](const Notification&) { ++posts; });
  store->update(0, [](Settings&) {});
  // Assigns the value that is already there: the store compares results, not whether the function
  // ran. The delay of 1.0 would leave a pending timer if a save had been scheduled.
  store->update(1.0, [](Settings& s) { s.showHidden = false; });
  EXPECT_EQ(clock->pendingCount(), 0u);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(posts, 0);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsStoreTest, AChangeCallsOnChangeThenPostsThenSaves) {
  auto store = SettingsStore::make(file());
  std::vector<std::string> events;
  store->setOnChange([&](const Settings& s) {
    // Whether the file exists at this moment shows that the callback runs before the save.
    events.push_back(std::string("change ") + (s.showHidden ? "hidden" : "plain") +
                     (fs::exists(file()) ? " saved" : " unsaved"));
  });
  auto token = NotificationCenter::shared().addObserver(
      SettingsStore::didChange, nullptr, [&](const Notification& notification) {
        // The cast throws unless the notification carries exactly a shared_ptr to the store, so
        // the type observers rely on is pinned too.
        auto object = std::any_cast<std::shared_ptr<SettingsStore>>(notification.object);
        events.push_back(object == store ? "posted by store" : "posted by another");
      });
  store->update(0, [](Settings& s) { s.showHidden = true; });
  EXPECT_EQ(events, (std::vector<std::string>{"change hidden unsaved", "posted by store"}));
  ASSERT_TRUE(onDisk().has_value());
  EXPECT_TRUE(onDisk()->showHidden);
}

TEST_F(SettingsStoreTest, WritesPrettySortedJSONWithEscapedSlashes) {
  auto store = SettingsStore::make(file());
  store->update(0, [](Settings& s) { s.left.paths = {"/a/b"}; });
  std::string text = readFile(file());
  // Two-space indents, a space before each colon and sorted keys: a change to any of these breaks
  // this prefix.
  EXPECT_TRUE(text.starts_with("{\n  \"activeSide\" : \"left\",\n  \"confirmTrash\" : true,")) << text;
  EXPECT_NE(text.find("\"\\/a\\/b\""), std::string::npos) << text;
  // A missing key gives npos, which is larger than any size, so this only checks that the key is
  // present.
  EXPECT_LT(text.find("\"windowFrame\""), text.size());
  EXPECT_LT(text.find("\"right\""), text.find("\"showFunctionBar\""));
}

TEST_F(SettingsStoreTest, ABurstOfDelayedChangesIsWrittenOnceAfterTheFirstChangesDelay) {
  auto store = SettingsStore::make(file());
  store->update(1.0, [](Settings& s) { s.showHidden = true; });
  clock->advance(0.5);
  drainMain();
  // Joins the save already waiting. The first change came at 0 and is due at 1.0; if this one
  // restarted the delay, the save would move to 1.5.
  store->update(1.0, [](Settings& s) { s.confirmTrash = false; });
  EXPECT_EQ(clock->pendingCount(), 1u);
  // The time is now 0.99, just short of the first deadline; the next step of 0.01 reaches it.
  clock->advance(0.49);
  drainMain();
  EXPECT_FALSE(fs::exists(file()));
  clock->advance(0.01);
  drainMain();
  ASSERT_TRUE(onDisk().has_value());
  EXPECT_TRUE(onDisk()->showHidden);
  EXPECT_FALSE(onDisk()->confirmTrash);

  // That was the only write.
  fs::remove(file());
  // Long enough for a second save, had the later change scheduled one of its own at 1.5.
  clock->advance(5);
  drainMain();
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsStoreTest, AnImmediateSaveLeavesTheWaitingSaveInPlace) {
  auto store = SettingsStore::make(file());
  store->update(1.0, [](Settings& s) { s.showHidden = true; });
  // An immediate save writes the whole current value, so the earlier change that is still waiting
  // reaches the disk with it.
  store->update(0, [](Settings& s) { s.showToolbar = false; });
  ASSERT_TRUE(onDisk().has_value());
  EXPECT_TRUE(onDisk()->showHidden);
  // With the file gone, its return after the delay can only come from the waiting save.
  fs::remove(file());
  clock->advance(1.0);
  drainMain();
  EXPECT_TRUE(fs::exists(file()));

  store->update(-3, [](Settings& s) { s.showVolumeBar = false; });
  EXPECT_FALSE(onDisk()->showVolumeBar);  // negative delays save at once
}

TEST_F(SettingsStoreTest, AReleasedStoreDropsItsDelayedSave) {
  auto store = SettingsStore::make(file());
  store->update(1.0, [](Settings& s) { s.showHidden = true; });
  // Drops the test's reference to the store. If the pending save kept the store alive, the file
  // would still appear once the clock passes 1.0, so the waiting change is lost here.
  store.reset();
  clock->advance(2);
  drainMain();
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsStoreTest, TheFirstSaveCreatesMissingFoldersPrivately) {
  fs::path nested = dir / "a" / "b" / "settings.json";
  auto store = SettingsStore::make(nested);
  store->update(0, [](Settings& s) { s.showHidden = true; });
  EXPECT_TRUE(SettingsStore::load(nested).has_value());
  // Both new folders must be private, not only the one that holds the file.
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a" / "b"), 0700u);
}

TEST_F(SettingsStoreTest, ASaveKeepsTheFilesPermissionBits) {
  dir.write("settings.json", Settings().toJSON()->dump());
  // Differs from the private mode used for new folders, so a save that gave the file fresh
  // permissions would show.
  ASSERT_EQ(::chmod(file().c_str(), 0640), 0);
  auto store = SettingsStore::make(file());
  store->update(0, [](Settings& s) { s.showHidden = true; });
  EXPECT_TRUE(onDisk()->showHidden);
  EXPECT_EQ(modeOf(file()), 0640u);
}

TEST_F(SettingsStoreTest, AFailedSaveLogsOneLineAndKeepsTheNewValue) {
  // A regular file in the place of the parent folder makes the save fail for every user, even
  // root, which permission bits would not.
  dir.write("blocker", "a file where a folder should be");
  auto store = SettingsStore::make(dir / "blocker" / "settings.json");
  LogCapture log;
  int changes = 0;
  store->setOnChange([&](const Settings&) { ++changes; });
  store->update(0, [](Settings& s) { s.showHidden = true; });
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Sorvex: failed to save settings: ")) << lines[0];
  // A failed save undoes nothing: the callback has run and the new value stays in memory.
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(store->settings().showHidden);

  // A value no JSON text can hold fails the same way.
  auto other = SettingsStore::make(file());
  LogCapture encodingLog;
  // JSON has no way to write infinity, so this save fails while encoding and no file is created.
  other->update(0, [](Settings& s) { s.dividerFraction = INFINITY; });
  lines = encodingLog.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Sorvex: failed to save settings: ")) << lines[0];
  EXPECT_FALSE(fs::exists(file()));
}

// A file a person keeps beside the settings under a name like a save's temporary is theirs.
TEST_F(SettingsStoreTest, AFileNamedLikeATemporaryBesideTheSettingsSurvivesASave) {
  dir.write(".settings.json.sorvex-backup", "my copy");
  dir.write(".settings.json.sorvex-A1b2C3", "mine too");
  auto store = SettingsStore::make(file());
  store->update(0, [](Settings& s) { s.showHidden = true; });
  // Saves once more without a change, so the neighbours have to survive a first save and one over
  // an existing file.
  store->saveNow();
  EXPECT_TRUE(onDisk()->showHidden);
  EXPECT_EQ(readFile(dir / ".settings.json.sorvex-backup"), "my copy");
  EXPECT_EQ(readFile(dir / ".settings.json.sorvex-A1b2C3"), "mine too");
}

// Settings are saved on a file system that refuses locks, as some network file systems do.
TEST_F(SettingsStoreTest, SettingsAreSavedWhereLocksAreRefused) {
  testing::LockTestFileSystem mounted(testing::LockTestFileSystem::Locks::refused);
  // The text gives the reason why the file system could not be set up; it is empty when the mount
  // is usable.
  if (!mounted.unavailable().empty()) GTEST_SKIP() << mounted.unavailable();
  const fs::path settings = mounted / "Sorvex" / "settings.json";
  auto store = SettingsStore::make(settings);
  LogCapture log;
  store->update(0, [](Settings& s) { s.showHidden = true; });
  // The first save creates the file and this one replaces it, so both paths run without locks.
  store->update(0, [](Settings& s) { s.confirmTrash = false; });
  // The message is built only when the check fails, so the index is not reached with an empty
  // list.
  EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
  auto saved = SettingsStore::load(settings);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->showHidden);
  EXPECT_FALSE(saved->confirmTrash);
  // The settings file must be the only entry: no lock file or temporary stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsStoreTest, AnUndecodableFileIsKeptAndItsAgentRestrictionsSurvive) {
  // The string in showHidden makes the file as a whole undecodable, but the agent member decodes
  // by itself. It is carried over so that a damaged file does not silently lift the user's
  // restrictions.
  const std::string broken =
      R"({"showHidden": "yes", "agent": {"readOnly": true, "excludedPaths": ["/home/u/Private"]}})";
  dir.write("settings.json", broken);
  // Takes the first name a kept copy would get, which forces the store on to the next free one,
  // "-2".
  dir.write("settings.json.corrupt", "an older one");
  EXPECT_FALSE(SettingsStore::load(file()).has_value());

  auto store = SettingsStore::make(file());
  Settings expected;
  expected.agent = Settings::AgentSettings{.readOnly = true, .excludedPaths = {"/home/u/Private"}};
  EXPECT_EQ(store->settings(), expected);
  EXPECT_EQ(readFile(file()), broken);  // untouched until the first stored change

  LogCapture log;
  store->update(0, [](Settings& s) { s.showToolbar = false; });
  // Kept under a name of its own: the one kept before stays as it was.
  EXPECT_EQ(readFile(dir / "settings.json.corrupt"), "an older one");
  EXPECT_EQ(readFile(dir / "settings.json.corrupt-2"), broken);
  ASSERT_TRUE(onDisk().has_value());
  EXPECT_TRUE(onDisk()->agentSettings().readOnly);
  EXPECT_EQ(onDisk()->agentSettings().excludedPaths, std::vector<std::string>{"/home/u/Private"});
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The single log line names the copy, so a user can find the old settings.
  EXPECT_NE(lines[0].find("settings.json.corrupt-2"), std::string::npos) << lines[0];

  // Only the first save keeps the file.
  store->update(0, [](Settings& s) { s.showToolbar = true; });
  EXPECT_EQ(readFile(dir / "settings.json.corrupt-2"), broken);
  EXPECT_FALSE(fs::exists(dir / "settings.json.corrupt-3"));
  EXPECT_EQ(log.lines().size(), 1u);

  // The next damaged file is kept as well.
  dir.write("settings.json", "{");
  // With a delay of 0 the save is finished before update returns, so a temporary store is enough.
  // The plain name and "-2" are taken by now, hence "-3".
  SettingsStore::make(file())->update(0, [](Settings& s) { s.showToolbar = false; });
  EXPECT_EQ(readFile(dir / "settings.json.corrupt-3"), "{");
  EXPECT_EQ(readFile(dir / "settings.json.corrupt-2"), broken);
}

TEST_F(SettingsStoreTest, TextThatIsNotJSONIsKeptWithTheDefaults) {
  // Cut off in the middle of a value, so it does not parse and there is no agent member to rescue.
  // No copy was kept before, so it gets the name without a number.
  dir.write("settings.json", "{\"showHidden\": tru");
  auto store = SettingsStore::make(file());
  EXPECT_EQ(store->settings(), Settings());
  LogCapture log;
  store->update(0, [](Settings& s) { s.showHidden = true; });
  EXPECT_EQ(readFile(dir / "settings.json.corrupt"), "{\"showHidden\": tru");
  EXPECT_TRUE(onDisk()->showHidden);
}

// Rescue is all or nothing: an agent member that does not decode leaves the defaults, not a partly
// filled value.
TEST_F(SettingsStoreTest, AnUndecodableAgentMemberIsNotSalvaged) {
  dir.write("settings.json", R"({"agent": {"readOnly": "yes"}})");
  auto store = SettingsStore::make(file());
  EXPECT_EQ(store->settings(), Settings());
}

// --- The support folder -----------------------------------------------------------------------

TEST(SupportFolderTest, FollowsSorvexSupportDirThenTheXDGDataFolder) {
  TempDir home;
  ScopedEnv homeEnv("HOME", home.path().string());
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  fs::path cwd = fs::current_path();

  struct Case {
    std::optional<std::string> value;
    fs::path expected;
  };
  // Unset and empty mean the same. A leading "~" stands for HOME, and a relative path starts at
  // the current folder.
  const std::vector<Case> cases = {
      {std::nullopt, home.path() / ".local/share/Sorvex"},
      {"", home.path() / ".local/share/Sorvex"},
      {"~", home.path()},
      {"~/x", home.path() / "x"},
      {"rel/x", cwd / "rel/x"},
      {"/srv/sorvex", "/srv/sorvex"},
  };
  for (const auto& c : cases) {
    ScopedEnv support("SORVEX_SUPPORT_DIR", c.value);
    EXPECT_EQ(SettingsStore::defaultDirectory(), c.expected) << c.value.value_or("(unset)");
    EXPECT_EQ(SettingsStore::userThemesDirectory(), c.expected / "Themes");
    EXPECT_EQ(SettingsStore::userProfilesDirectory(), c.expected / "Profiles");
    // The catalogues' own defaults never move with the variable.
    EXPECT_EQ(defaultUserThemesDirectory(), home.path() / ".local/share/Sorvex/Themes");
    EXPECT_EQ(defaultUserProfilesDirectory(), home.path() / ".local/share/Sorvex/Profiles");
  }

  // The XDG folder moves the support folder and the catalogue defaults alike, while
  // SORVEX_SUPPORT_DIR moved only the former.
  ScopedEnv xdg("XDG_DATA_HOME", (home.path() / "data").string());
  ScopedEnv support("SORVEX_SUPPORT_DIR", std::nullopt);
  EXPECT_EQ(SettingsStore::defaultDirectory(), home.path() / "data/Sorvex");
  EXPECT_EQ(defaultUserThemesDirectory(), home.path() / "data/Sorvex/Themes");
}

TEST(SupportFolderTest, TheDefaultFolderIsCreatedPrivateOnTheFirstSave) {
  TempDir home;
  ScopedEnv homeEnv("HOME", home.path().string());
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv support("SORVEX_SUPPORT_DIR", "~/Support Folder");
  auto store = SettingsStore::make(SettingsStore::defaultDirectory() / "settings.json");
  // Working out the path and making a store create nothing; the folder appears with the first
  // save.
  EXPECT_FALSE(fs::exists(home.path() / "Support Folder"));
  store->update(0, [](Settings& s) { s.showHidden = true; });
  EXPECT_TRUE(fs::exists(home.path() / "Support Folder" / "settings.json"));
  EXPECT_EQ(modeOf(home.path() / "Support Folder"), 0700u);

  ScopedEnv unset("SORVEX_SUPPORT_DIR", std::nullopt);
  auto fallback = SettingsStore::make(SettingsStore::defaultDirectory() / "settings.json");
  fallback->update(0, [](Settings& s) { s.showHidden = true; });
  EXPECT_TRUE(fs::exists(home.path() / ".local/share/Sorvex/settings.json"));
  // None of these folders existed under the fresh home, so each level made on the way must be
  // private, not just the last.
  for (const char* folder : {".local", ".local/share", ".local/share/Sorvex"}) {
    EXPECT_EQ(modeOf(home.path() / folder), 0700u) << folder;
  }
}

}  // namespace
}  // namespace sorvex
