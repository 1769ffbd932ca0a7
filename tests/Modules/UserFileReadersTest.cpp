// Every reader of a file a user may have placed (settings, presets, recents, histories, themes,
// profiles, help pages, scripts, ledgers, manifests, other clients' configurations, the system's
// tag list) reads regular files only, and a FIFO or a device at its path never stalls it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "SorvexCore/Agent/MCPClientConfig.h"
#include "SorvexCore/Batch/BatchPresetStore.h"
#include "SorvexCore/BatchSteps/RenamePreset.h"
#include "SorvexCore/Commands/ProfileLoader.h"
#include "SorvexCore/FileSystem/FinderTags.h"
#include "SorvexCore/Help/HelpLibrary.h"
#include "SorvexCore/Integrations/CloudUsage.h"
#include "SorvexCore/Panels/RecentLocations.h"
#include "SorvexCore/Plugins/PluginManifestParser.h"
#include "SorvexCore/Scripting/CommandHistory.h"
#include "SorvexCore/Scripting/ScriptLibrary.h"
#include "SorvexCore/Settings/FileUserDefaults.h"
#include "SorvexCore/Settings/SettingsStore.h"
#include "SorvexCore/Themes/ThemeLoader.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

struct Reader {
  const char* name;
  // Where the reader's file lies, relative to a fresh folder.
  const char* file;
  // Reads it; true when that gave nothing, as for a missing file.
  std::function<bool(const fs::path& file)> readsNothing;
};

std::vector<Reader> readers() {
  return {
      {"settings", "settings.json",
       [](const fs::path& file) {
         return !SettingsStore::load(file) && SettingsStore::make(file)->settings() == Settings();
       }},
      {"user defaults", "defaults.json", [](const fs::path& file) { return !FileUserDefaults(file).object("a"); }},
      {"batch presets", "batch-presets.json", [](const fs::path& file) { return BatchPresetStore::read(file).empty(); }},
      {"rename presets", "rename-presets.json",
       [](const fs::path& file) { return RenamePresetStore::readFile(file).empty(); }},
      {"recent locations", "recent.json", [](const fs::path& file) { return RecentLocations::make(file)->paths().empty(); }},
      {"command history", "history-shell.txt",
       [](const fs::path& file) { return CommandHistory(file, 100).entries().empty(); }},
      {"cloud usage ledger", "cloud-usage.json",
       [](const fs::path& file) { return CloudUsage::make(file)->current().files == 0; }},
      {"theme", "Themes/mine.json", [](const fs::path& file) { return !ThemeLoader::read(file); }},
      {"keyboard profile", "Profiles/mine.json", [](const fs::path& file) { return !ProfileLoader::read(file); }},
      {"help page", "Help/page.md",
       [](const fs::path& file) { return HelpLibrary(file.parent_path()).pages().empty(); }},
      {"user script", "Scripts/run.sh",
       [](const fs::path& file) {
         ScriptLibrary library(file.parent_path());
         const auto& scripts = library.reload();
         // Listed by its name, with no header read from it.
         return scripts.size() == 1 && scripts[0].name == "run" && !scripts[0].description && !scripts[0].shortcut;
       }},
      {"plugin manifest", "Plugin/plugin.json",
       [](const fs::path& file) { return !PluginManifestParser::load(file.parent_path(), "1.0").manifest; }},
      {"agent client configuration", "claude_desktop_config.json",
       [](const fs::path& file) { return !MCPClientConfig::merge(file, "/usr/bin/sorvex-mcp"); }},
      {"system tag list", "com.apple.finder.plist",
       [](const fs::path& file) {
         FinderTagRegistry registry;
         registry.loadSystemTags(file);
         return registry.color("Red") == FinderTagColor::red;
       }},
  };
}

// Runs `read` on a thread of its own. A reader still blocked on the FIFO after the suite's patience is
// released by writers opening and closing it, as often as it opens it again, so that a failing run
// ends instead of hanging.
bool returnsAtOnce(const fs::path& fifo, const std::function<bool()>& read, bool& result) {
  std::packaged_task<bool()> task(read);
  auto done = task.get_future();
  std::thread worker(std::move(task));
  const bool returned = done.wait_for(std::chrono::duration<double>(testing::kPatience)) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  worker.join();
  result = done.get();
  return returned;
}

TEST(UserFileReadersTest, AFifoOrADeviceAtTheirPathGivesNothingAtOnce) {
  for (const Reader& reader : readers()) {
    SCOPED_TRACE(reader.name);
    testing::TempDir dir;
    const fs::path file = dir / reader.file;
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    bool nothing = false;
    EXPECT_TRUE(returnsAtOnce(file, [&] { return reader.readsNothing(file); }, nothing)) << "stalled on a FIFO";
    EXPECT_TRUE(nothing);
    struct stat status {};
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "the FIFO was replaced";

    fs::remove(file);
    fs::create_symlink("/dev/zero", file);
    EXPECT_TRUE(reader.readsNothing(file)) << "read a device";
  }
}

}  // namespace
}  // namespace sorvex
