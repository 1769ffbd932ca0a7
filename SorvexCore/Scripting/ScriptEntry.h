#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "SorvexCore/FileSystem/FileItem.h"

namespace sorvex {

// One panel item as scripts and agents see it.
struct ScriptEntry {
  std::string path;
  std::string name;
  bool isDirectory = false;
  bool isMarked = false;
  std::string kind;  // the FileKind's raw text
  std::string ext;   // without the dot; empty when none
  std::optional<std::int64_t> size;
  std::optional<double> modified;    // seconds since 1970
  std::optional<std::string> cloud;  // "online_only" or "downloading"

  ScriptEntry() = default;
  ScriptEntry(std::string path, std::string name, bool isDirectory, bool isMarked, std::string kind, std::string ext,
              std::optional<std::int64_t> size = std::nullopt, std::optional<double> modified = std::nullopt,
              std::optional<std::string> cloud = std::nullopt);
  ScriptEntry(const FileItem& item, bool marked);

  // What scripts receive: "path", "name", "is_dir", "is_marked", "kind", "ext", "size" and
  // "modified" (null when none). The cloud state is not part of it.
  nlohmann::json json() const;

  std::size_t hashValue() const;
  friend bool operator==(const ScriptEntry&, const ScriptEntry&) = default;
};

// The coded form, keyed by the field names; size, modified and cloud only when present.
void to_json(nlohmann::json& node, const ScriptEntry& entry);
void from_json(const nlohmann::json& node, ScriptEntry& entry);

}  // namespace sorvex

template <>
struct std::hash<sorvex::ScriptEntry> {
  std::size_t operator()(const sorvex::ScriptEntry& entry) const { return entry.hashValue(); }
};
