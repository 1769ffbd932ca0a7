#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "SorvexCore/Platform/Date.h"

namespace sorvex {

// What to set on one item; every absent part stays as it is.
struct BatchAttributeChange {
  std::filesystem::path url;
  std::optional<Date> modified;
  std::optional<Date> created;
  std::optional<std::int64_t> permissions;  // 0...0o7777
  bool recursive = false;                   // permissions also below a folder (folders get directoryMode)
  std::optional<bool> hidden;
  std::optional<bool> locked;
  std::optional<std::vector<std::string>> removeAttributes;  // names; "*" selects every unprotected one
  std::optional<std::map<std::string, std::string>> restoreAttributes;  // name → value bytes, written
  std::optional<std::vector<std::string>> tags;                         // the complete new tag list

  // Nothing to do (`recursive` plays no part).
  bool isEmpty() const;

  friend bool operator==(const BatchAttributeChange&, const BatchAttributeChange&) = default;
  std::size_t hashValue() const;
};

// What a change replaced on one item; `restoreChange` puts it back.
struct BatchAttributeSnapshot {
  std::filesystem::path url;
  std::optional<Date> modified;              // present only when the change set `modified`
  std::optional<Date> created;               // likewise
  std::optional<std::int64_t> permissions;   // likewise
  bool hidden = false;                       // always recorded
  bool locked = false;                       // always recorded
  std::optional<std::vector<std::string>> tags;         // present only when the change set `tags`
  std::map<std::string, std::string> removedAttributes;  // what the change removed, with the values

  BatchAttributeChange restoreChange() const;

  friend bool operator==(const BatchAttributeSnapshot&, const BatchAttributeSnapshot&) = default;
  std::size_t hashValue() const;
};

// JSON forms: members named as the fields, absent optionals left out. The URL is a "file://" URL
// (bytes outside plain path characters percent-encoded), a date the number of seconds since
// 2001-01-01 00:00:00 UTC (kept to the nearest nanosecond a double holds there, about 0.1 µs), a
// byte string its base64 text. Reading throws a DecodingFailure (a nlohmann::json::exception);
// `decodeJSON<T>` gives it as a DecodingError.
void to_json(nlohmann::json& json, const BatchAttributeChange& change);
void from_json(const nlohmann::json& json, BatchAttributeChange& change);
void to_json(nlohmann::json& json, const BatchAttributeSnapshot& snapshot);
void from_json(const nlohmann::json& json, BatchAttributeSnapshot& snapshot);

}  // namespace sorvex

template <>
struct std::hash<sorvex::BatchAttributeChange> {
  std::size_t operator()(const sorvex::BatchAttributeChange& change) const { return change.hashValue(); }
};
template <>
struct std::hash<sorvex::BatchAttributeSnapshot> {
  std::size_t operator()(const sorvex::BatchAttributeSnapshot& snapshot) const { return snapshot.hashValue(); }
};
