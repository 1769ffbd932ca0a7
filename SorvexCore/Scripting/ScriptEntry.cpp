/*
 * Builds the value that describes one panel item from a FileItem and turns it into JSON in two
 * separate shapes. The json() member uses snake_case keys and writes a missing size or date as
 * null. The to_json and from_json pair, which nlohmann finds by argument-dependent lookup, uses
 * the field names and leaves missing values out, so an entry can be stored and read back.
 */
#include "SorvexCore/Scripting/ScriptEntry.h"

#include "SorvexCore/Foundation/HashValues.h"

#include "SorvexCore/FileSystem/FileKind.h"

namespace sorvex {

// Covers the same nine fields that the defaulted equality compares, so equal entries get equal
// hashes.
std::size_t ScriptEntry::hashValue() const {
  return hashFields(path, name, isDirectory, isMarked, kind, ext, size, modified, cloud);
}

ScriptEntry::ScriptEntry(std::string path, std::string name, bool isDirectory, bool isMarked, std::string kind,
                         std::string ext, std::optional<std::int64_t> size, std::optional<double> modified,
                         std::optional<std::string> cloud)
    : path(std::move(path)),
      name(std::move(name)),
      isDirectory(isDirectory),
      isMarked(isMarked),
      kind(std::move(kind)),
      ext(std::move(ext)),
      size(size),
      modified(modified),
      cloud(std::move(cloud)) {}

namespace {

// Both `none` and `downloaded` give no text, so an entry cannot tell the two apart.
std::optional<std::string> cloudText(CloudState state) {
  switch (state) {
    case CloudState::onlineOnly: return "online_only";
    case CloudState::downloading: return "downloading";
    case CloudState::none:
    case CloudState::downloaded: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

ScriptEntry::ScriptEntry(const FileItem& item, bool marked)
    : ScriptEntry(item.url().string(), item.name(), item.isDirectory(), marked, std::string(rawValue(item.kind())),
                  std::string(item.ext()), item.size(),
                  item.modified() ? std::optional<double>(secondsSince1970(*item.modified())) : std::nullopt,
                  cloudText(item.cloud())) {}

nlohmann::json ScriptEntry::json() const {
  return {{"path", path},
          {"name", name},
          {"is_dir", isDirectory},
          {"is_marked", isMarked},
          {"kind", kind},
          {"ext", ext},
          {"size", size ? nlohmann::json(*size) : nlohmann::json(nullptr)},
          {"modified", modified ? nlohmann::json(*modified) : nlohmann::json(nullptr)}};
}

void to_json(nlohmann::json& node, const ScriptEntry& entry) {
  node = {{"path", entry.path},         {"name", entry.name}, {"isDirectory", entry.isDirectory},
          {"isMarked", entry.isMarked}, {"kind", entry.kind}, {"ext", entry.ext}};
  if (entry.size) node["size"] = *entry.size;
  if (entry.modified) node["modified"] = *entry.modified;
  if (entry.cloud) node["cloud"] = *entry.cloud;
}

void from_json(const nlohmann::json& node, ScriptEntry& entry) {
  // `at` throws on a missing key and `get` on a mismatched type, both before the assignment, so
  // `entry` then keeps its old value. The fresh entry also clears size, modified and cloud, so a
  // reused target carries nothing over when those keys are absent or null.
  entry = ScriptEntry(node.at("path").get<std::string>(), node.at("name").get<std::string>(),
                      node.at("isDirectory").get<bool>(), node.at("isMarked").get<bool>(),
                      node.at("kind").get<std::string>(), node.at("ext").get<std::string>());
  if (auto found = node.find("size"); found != node.end() && !found->is_null()) entry.size = found->get<std::int64_t>();
  if (auto found = node.find("modified"); found != node.end() && !found->is_null()) {
    entry.modified = found->get<double>();
  }
  if (auto found = node.find("cloud"); found != node.end() && !found->is_null()) entry.cloud = found->get<std::string>();
}

}  // namespace sorvex
