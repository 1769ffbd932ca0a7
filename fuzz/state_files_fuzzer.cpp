// libFuzzer target: the state files the application keeps (settings, recent folders, user
// defaults, batch and rename presets, command history), each read from the input's bytes by its
// own reader. What a reader accepts writes back and reads back the same. The first byte picks the
// file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "SorvexCore/Batch/BatchPresetStore.h"
#include "SorvexCore/BatchSteps/RenamePreset.h"
#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Panels/RecentLocations.h"
#include "SorvexCore/Scripting/CommandHistory.h"
#include "SorvexCore/Settings/FileUserDefaults.h"
#include "SorvexCore/Settings/SettingsStore.h"

using namespace sorvex;
using sorvex::fuzz::require;

namespace {

// In memory where it can be: the writers flush every save, and a flush that waits on a busy disk
// is no fault of theirs but would pass for a time-out.
std::filesystem::path fixtureParent() {
  std::error_code error;
  return std::filesystem::is_directory("/dev/shm", error) ? std::filesystem::path("/dev/shm")
                                                          : std::filesystem::temp_directory_path();
}

struct Folder {
  std::filesystem::path path = fixtureParent() / ("sorvex-fuzz-state-" + std::to_string(getpid()));
  Folder() { std::filesystem::create_directories(path); }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

std::filesystem::path fileWith(std::string_view name, std::string_view bytes) {
  static const Folder folder;
  auto path = folder.path / name;
  FILE* file = std::fopen(path.c_str(), "wb");
  require(file != nullptr, "the fixture file opens");
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  return path;
}

void settings(std::string_view bytes) {
  auto read = SettingsStore::load(fileWith("settings.json", bytes));
  if (!read) return;
  auto node = read->toJSON();
  require(node.has_value(), "settings read write back");
  auto again = Settings::fromJSON(nlohmann::json::parse(node->dump()));
  require(again.has_value() && *again == *read, "settings round trip");
}

void recent(std::string_view bytes) {
  auto file = fileWith("recent.json", bytes);
  auto list = RecentLocations::make(file, 8);
  auto paths = list->paths();
  require(paths.size() <= 8, "the list is cut to its limit");
  list->saveNow();
  list->flush();
  require(RecentLocations::make(file, 8)->paths() == paths, "recent folders round trip");
}

void defaults(std::string_view bytes) {
  auto file = fileWith("defaults.json", bytes);
  std::vector<std::string> keys{"zz-fuzz"};
  auto parsed = nlohmann::json::parse(bytes, nullptr, false);
  if (parsed.is_object()) {
    for (const auto& [key, value] : parsed.items()) {
      if (key != keys[0]) keys.push_back(key);
    }
  }
  std::vector<std::optional<UserDefaults::Value>> before;
  {
    FileUserDefaults values(file);
    for (const auto& key : keys) before.push_back(values.object(key));
    values.set("zz-fuzz", 1.5);
    before[0] = 1.5;
  }
  FileUserDefaults again(file);
  for (std::size_t i = 0; i < keys.size(); ++i) require(again.object(keys[i]) == before[i], "defaults round trip");
}

// Read as the store reads its file, which must be what the presets' own decoding makes of it.
template <typename Store>
void presets(std::string_view bytes) {
  using Preset = decltype(Store::readFile({}))::value_type;
  auto stored = Store::readFile(fileWith("presets.json", bytes));
  std::optional<std::vector<Preset>> list;
  if (auto node = parseJSONObjectGraph(std::string(bytes), JSONTopLevel::anyValue)) {
    if (auto decoded = decodeJSON<std::vector<Preset>>(*node)) list = std::move(*decoded);
  }
  require(stored == list.value_or(std::vector<Preset>()), "the store reads its file as the presets decode");
  if (!list) return;
  nlohmann::json written = *list;
  auto again = decodeJSON<std::vector<Preset>>(nlohmann::json::parse(written.dump()));
  require(again.has_value() && *again == *list, "presets round trip");
}

void history(std::string_view bytes) {
  auto entries = CommandHistory::decode(bytes);
  for (const auto& entry : entries) require(!entry.empty(), "no empty entry");
  require(CommandHistory::decode(CommandHistory::encode(entries)) == entries, "history round trip");
  CommandHistory file(fileWith("history.txt", bytes), 16);
  require(file.count() <= 16, "the history keeps its capacity");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: settings(bytes); break;
    case 1: recent(bytes); break;
    case 2: defaults(bytes); break;
    case 3: presets<BatchPresetStore>(bytes); break;
    case 4: presets<RenamePresetStore>(bytes); break;
    default: history(bytes); break;
  }
  return 0;
}
