#include "SorvexCore/FileSystem/BatchAttributeChange.h"

#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/DecodingError.h"

namespace sorvex {

namespace {

using Node = nlohmann::json;

void hashCombine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::size_t hashOf(const std::string& text) { return std::hash<std::string>{}(text); }
std::size_t hashOf(bool value) { return value ? 1 : 0; }
std::size_t hashOf(std::int64_t value) { return std::hash<std::int64_t>{}(value); }
std::size_t hashOf(Date date) { return std::hash<Date::rep>{}(date.time_since_epoch().count()); }
std::size_t hashOf(const std::vector<std::string>& list) {
  std::size_t seed = list.size();
  for (const auto& item : list) hashCombine(seed, hashOf(item));
  return seed;
}
std::size_t hashOf(const std::map<std::string, std::string>& map) {
  std::size_t seed = map.size();
  for (const auto& [key, value] : map) {
    hashCombine(seed, hashOf(key));
    hashCombine(seed, hashOf(value));
  }
  return seed;
}
template <class T>
void hashOptional(std::size_t& seed, const std::optional<T>& value) {
  hashCombine(seed, value ? 1 : 0);
  if (value) hashCombine(seed, hashOf(*value));
}

// --- value forms

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::int64_t kReferenceDateNanoseconds = 978'307'200LL * kNanosecondsPerSecond;

double referenceSeconds(Date date) {
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
  return static_cast<double>(nanoseconds - kReferenceDateNanoseconds) / 1e9;
}

Date dateFromJSON(const Node& node) {
  if (!node.is_number()) decoding::typeMismatch("Double", node);
  double seconds = node.get<double>();
  // About ±292 years around 1970 fit into the nanosecond clock.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9) {
    decoding::fail(DecodingError::Kind::dataCorrupted, "The date is out of range.");
  }
  auto nanoseconds = std::llround(seconds * 1e9) + kReferenceDateNanoseconds;
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(nanoseconds)));
}

std::string base64(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::optional<std::string> fromBase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=' && i + 2 >= text.size()) {  // only the last two may pad
      ++padding;
      continue;
    }
    if (!plain || padding > 0) return std::nullopt;
  }
  if (text.empty()) return std::string();
  std::string bytes(text.size() / 4 * 3, '\0');
  int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (decoded < 0 || static_cast<std::size_t>(decoded) < padding) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(decoded) - padding);
  return bytes;
}

std::filesystem::path urlFromJSON(const Node& node) {
  auto text = decoding::value<std::string>(node);
  auto path = pathFromFileURL(text);
  if (!path) decoding::fail(DecodingError::Kind::dataCorrupted, "Invalid URL string: " + path.error() + ".");
  return *path;
}

Node attributesToJSON(const std::map<std::string, std::string>& attributes) {
  Node object = Node::object();
  for (const auto& [name, value] : attributes) object[name] = base64(value);
  return object;
}

std::map<std::string, std::string> attributesFromJSON(const Node& node) {
  const auto& object = decoding::object(node, "Dictionary");
  std::map<std::string, std::string> attributes;
  for (const auto& [name, value] : object) {
    decoding::at(name, [&] {
      auto bytes = fromBase64(decoding::value<std::string>(value));
      if (!bytes) decoding::fail(DecodingError::Kind::dataCorrupted, "Encountered Data is not valid Base64.");
      attributes.emplace(name, std::move(*bytes));
    });
  }
  return attributes;
}

const Node* presentMember(const Node::object_t& object, std::string_view key) {
  const Node* found = decoding::member(object, key);
  return found && !found->is_null() ? found : nullptr;
}

const Node& requiredMember(const Node::object_t& object, std::string_view key) {
  const Node* found = decoding::member(object, key);
  if (!found) decoding::keyNotFound(key);
  if (found->is_null()) {
    decoding::at(std::string(key), [] {
      decoding::fail(DecodingError::Kind::valueNotFound, "Expected a value but found null instead.");
    });
  }
  return *found;
}

template <class Read>
auto optionalMember(const Node::object_t& object, std::string_view key, Read read)
    -> std::optional<decltype(read(std::declval<const Node&>()))> {
  const Node* found = presentMember(object, key);
  if (!found) return std::nullopt;
  return decoding::at(std::string(key), [&] { return read(*found); });
}

template <class Read>
auto requiredValue(const Node::object_t& object, std::string_view key, Read read) {
  const Node& found = requiredMember(object, key);
  return decoding::at(std::string(key), [&] { return read(found); });
}

}  // namespace

bool BatchAttributeChange::isEmpty() const {
  return !modified && !created && !permissions && !hidden && !locked && !tags &&
         (!removeAttributes || removeAttributes->empty()) && (!restoreAttributes || restoreAttributes->empty());
}

std::size_t BatchAttributeChange::hashValue() const {
  std::size_t seed = 0;
  hashCombine(seed, hashOf(url.native()));
  hashOptional(seed, modified);
  hashOptional(seed, created);
  hashOptional(seed, permissions);
  hashCombine(seed, hashOf(recursive));
  hashOptional(seed, hidden);
  hashOptional(seed, locked);
  hashOptional(seed, removeAttributes);
  hashOptional(seed, restoreAttributes);
  hashOptional(seed, tags);
  return seed;
}

BatchAttributeChange BatchAttributeSnapshot::restoreChange() const {
  return BatchAttributeChange{
      .url = url,
      .modified = modified,
      .created = created,
      .permissions = permissions,
      .recursive = false,
      .hidden = hidden,
      .locked = locked,
      .removeAttributes = std::nullopt,
      .restoreAttributes = removedAttributes.empty() ? std::nullopt : std::optional(removedAttributes),
      .tags = tags,
  };
}

std::size_t BatchAttributeSnapshot::hashValue() const {
  std::size_t seed = 0;
  hashCombine(seed, hashOf(url.native()));
  hashOptional(seed, modified);
  hashOptional(seed, created);
  hashOptional(seed, permissions);
  hashCombine(seed, hashOf(hidden));
  hashCombine(seed, hashOf(locked));
  hashOptional(seed, tags);
  hashCombine(seed, hashOf(removedAttributes));
  return seed;
}

void to_json(nlohmann::json& json, const BatchAttributeChange& change) {
  json = Node::object();
  json["url"] = fileURLString(change.url);
  if (change.modified) json["modified"] = referenceSeconds(*change.modified);
  if (change.created) json["created"] = referenceSeconds(*change.created);
  if (change.permissions) json["permissions"] = *change.permissions;
  json["recursive"] = change.recursive;
  if (change.hidden) json["hidden"] = *change.hidden;
  if (change.locked) json["locked"] = *change.locked;
  if (change.removeAttributes) json["removeAttributes"] = *change.removeAttributes;
  if (change.restoreAttributes) json["restoreAttributes"] = attributesToJSON(*change.restoreAttributes);
  if (change.tags) json["tags"] = *change.tags;
}

void from_json(const nlohmann::json& json, BatchAttributeChange& change) {
  const auto& object = decoding::object(json, "BatchAttributeChange");
  BatchAttributeChange read;
  read.url = requiredValue(object, "url", urlFromJSON);
  read.modified = optionalMember(object, "modified", dateFromJSON);
  read.created = optionalMember(object, "created", dateFromJSON);
  read.permissions = decoding::optional<std::int64_t>(object, "permissions");
  read.recursive = decoding::required<bool>(object, "recursive");
  read.hidden = decoding::optional<bool>(object, "hidden");
  read.locked = decoding::optional<bool>(object, "locked");
  read.removeAttributes = decoding::optional<std::vector<std::string>>(object, "removeAttributes");
  read.restoreAttributes = optionalMember(object, "restoreAttributes", attributesFromJSON);
  read.tags = decoding::optional<std::vector<std::string>>(object, "tags");
  change = std::move(read);
}

void to_json(nlohmann::json& json, const BatchAttributeSnapshot& snapshot) {
  json = Node::object();
  json["url"] = fileURLString(snapshot.url);
  if (snapshot.modified) json["modified"] = referenceSeconds(*snapshot.modified);
  if (snapshot.created) json["created"] = referenceSeconds(*snapshot.created);
  if (snapshot.permissions) json["permissions"] = *snapshot.permissions;
  json["hidden"] = snapshot.hidden;
  json["locked"] = snapshot.locked;
  if (snapshot.tags) json["tags"] = *snapshot.tags;
  json["removedAttributes"] = attributesToJSON(snapshot.removedAttributes);
}

void from_json(const nlohmann::json& json, BatchAttributeSnapshot& snapshot) {
  const auto& object = decoding::object(json, "BatchAttributeSnapshot");
  BatchAttributeSnapshot read;
  read.url = requiredValue(object, "url", urlFromJSON);
  read.modified = optionalMember(object, "modified", dateFromJSON);
  read.created = optionalMember(object, "created", dateFromJSON);
  read.permissions = decoding::optional<std::int64_t>(object, "permissions");
  read.hidden = decoding::required<bool>(object, "hidden");
  read.locked = decoding::required<bool>(object, "locked");
  read.tags = decoding::optional<std::vector<std::string>>(object, "tags");
  read.removedAttributes = requiredValue(object, "removedAttributes", attributesFromJSON);
  snapshot = std::move(read);
}

}  // namespace sorvex
