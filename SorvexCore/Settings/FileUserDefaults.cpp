/*
 * Keeps a map of values in memory and mirrors it in a JSON file. The constructor fills the map
 * from the file, lookups answer from the map alone, and a change edits the map and then writes the
 * whole file again. The lock over the map is held only briefly, while the save lock spans a change
 * and its write, so lookups do not wait for the disk. Where both are needed, the save lock is
 * taken first.
 */
#include "SorvexCore/Settings/FileUserDefaults.h"

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/Log.h"
#include "SorvexCore/Platform/SupportFolder.h"

namespace sorvex {
namespace {

constexpr std::size_t kMaxFileBytes = 4 << 20;

UserDefaults::Values read(const std::filesystem::path& fileURL) {
  UserDefaults::Values values;
  auto data = readWholeFile(fileURL, kMaxFileBytes);
  if (!data) return values;
  auto node = parseJSONObjectGraph(*data);
  if (!node || !node->is_object()) return values;
  for (const auto& [key, value] : node->items()) {
    // Integers are kept as double too, so 3 comes back as 3.0 and whole numbers beyond 2^53 may
    // lose their last digits.
    if (value.is_boolean()) values.emplace(key, value.get<bool>());
    else if (value.is_number()) values.emplace(key, value.get<double>());
    else if (value.is_string()) values.emplace(key, value.get<std::string>());
  }
  return values;
}

}  // namespace

std::filesystem::path FileUserDefaults::defaultFileURL() { return supportDirectory() / "defaults.json"; }

// Relies on fileURL_ being declared before values_: members are initialised in that order, and
// read uses the path.
FileUserDefaults::FileUserDefaults(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)), values_(read(fileURL_)) {}

std::optional<UserDefaults::Value> FileUserDefaults::object(std::string_view key) const {
  std::lock_guard guard(lock_);
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void FileUserDefaults::set(std::string_view key, Value value) {
  // Held until the write is done. Otherwise a thread with an older copy of the values could write
  // last and undo a newer change on disk.
  std::lock_guard order(saveLock_);
  {
    std::lock_guard guard(lock_);
    values_.insert_or_assign(std::string(key), std::move(value));
  }
  save();
}

void FileUserDefaults::remove(std::string_view key) {
  std::lock_guard order(saveLock_);
  {
    std::lock_guard guard(lock_);
    auto found = values_.find(key);
    // An absent key changes nothing, so the file is not rewritten.
    if (found == values_.end()) return;
    values_.erase(found);
  }
  save();
}

void FileUserDefaults::save() {
  // The values are copied under the lock; formatting and writing then work on the copy without it.
  nlohmann::json object = nlohmann::json::object();
  {
    std::lock_guard guard(lock_);
    for (const auto& [key, value] : values_) std::visit([&](const auto& v) { object[key] = v; }, value);
  }
  auto text = JSONWriter::write(object, JSONWriteOptions{.prettyPrinted = true, .sortedKeys = true});
  if (!text) {
    logLine("Sorvex: failed to save defaults: " + text.error().description());
    return;
  }
  (void)createDirectories(fileURL_.parent_path());
  // Mode 0600 lets only the owner read and write the file.
  if (auto written = writeFileAtomically(fileURL_, *text, 0600); !written) {
    logLine("Sorvex: failed to save defaults: " + fileURL_.string() + ": " + written.error().message);
  }
}

}  // namespace sorvex
