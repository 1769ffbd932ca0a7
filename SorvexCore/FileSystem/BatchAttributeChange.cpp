/*
 * Converts batch changes and their snapshots to and from JSON, hashes them, and turns a snapshot
 * into the change that puts it back. Writing starts with writeItem for the members both types
 * share and then adds those of the one type; reading mirrors this with readItem and throws at the
 * first member that does not fit. Attribute names need not be text, so writeNames and
 * writeAttributes choose between a text and a base64 form, and readNames and readAttributes accept
 * both.
 */
#include "SorvexCore/FileSystem/BatchAttributeChange.h"

#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Foundation/HashCombine.h"

namespace sorvex {

namespace {

using Node = nlohmann::json;

// A string literal passed to hashOf would choose the bool overload below, since the conversion
// from pointer to bool outranks building a std::string.
std::size_t hashOf(const std::string& text) { return std::hash<std::string>{}(text); }
std::size_t hashOf(bool value) { return value ? 1 : 0; }
std::size_t hashOf(std::int64_t value) { return std::hash<std::int64_t>{}(value); }
std::size_t hashOf(Date date) { return hashDate(date); }
std::size_t hashOf(const std::vector<std::string>& list) {
  std::size_t seed = list.size();
  for (const auto& item : list) hashCombine(seed, hashOf(item));
  return seed;
}
// A std::map iterates in key order, so equal maps are folded in the same sequence however they
// were filled.
std::size_t hashOf(const std::map<std::string, std::string>& map) {
  std::size_t seed = map.size();
  for (const auto& [key, value] : map) {
    hashCombine(seed, hashOf(key));
    hashCombine(seed, hashOf(value));
  }
  return seed;
}
// Folds in whether there is a value before the value itself, so an absent `hidden` (0) is fed in
// differently from one that is false (1, then 0). Overloads of hashOf must stand above this
// template: for built-in and std types, argument-dependent lookup would not find one declared
// below.
template <class T>
void hashOptional(std::size_t& seed, const std::optional<T>& value) {
  hashCombine(seed, value ? 1 : 0);
  if (value) hashCombine(seed, hashOf(*value));
}

// --- value forms

Date dateFromJSON(const Node& node) {
  // Integers pass as well as fractions, so 5 and 5.0 are both accepted.
  if (!node.is_number()) decoding::typeMismatch("Double", node);
  auto date = checkedDateFromReferenceSeconds(node.get<double>());
  if (!date) decoding::fail(DecodingError::Kind::dataCorrupted, "The date is out of range.");
  return *date;
}

std::string base64(const std::string& bytes) {
  // Four characters for each group of three bytes, a started group counting as full: 4 bytes give
  // 4 * (6 / 3) = 8. EVP_EncodeBlock also writes a NUL behind them, which lands on the string's
  // own terminator, and leaves it out of the count it returns.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

// Strict on purpose of the checks before the decoder: a length that is no multiple of four, white
// space, or "=" anywhere but at the end gives nullopt. In "a===" the first "=" is not among the
// last two characters and is refused; in "ab=c" the "c" is refused because padding came before it.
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
  // Empty text is valid and stands for zero bytes, so an attribute with an empty value survives
  // writing and reading.
  if (text.empty()) return std::string();
  std::string bytes(text.size() / 4 * 3, '\0');
  int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "YQ==" decodes
  // to 3 bytes, less 2 of padding, which leaves the single byte "a". A negative result is its
  // failure.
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

// Treats a null member like a missing one; requiredMember is the counterpart that tells the two
// apart.
const Node* presentMember(const Node::object_t& object, std::string_view key) {
  const Node* found = decoding::member(object, key);
  return found && !found->is_null() ? found : nullptr;
}

std::string bytesFromBase64(const Node& node) {
  auto bytes = fromBase64(decoding::value<std::string>(node));
  if (!bytes) decoding::fail(DecodingError::Kind::dataCorrupted, "Encountered Data is not valid Base64.");
  return std::move(*bytes);
}

// Attribute names are bytes. Where one is not UTF-8, the member "<key>Base64" carries the whole
// collection with every name as base64 and is read in preference; the text member beside it then
// shows the names made valid, for readers that know only the text form. Object keys that are
// canonically equivalent are one key to a JSON reader, so two such names also take the base64 form.
std::string base64Key(std::string_view key) { return std::string(key) + "Base64"; }

bool allNamesAreText(const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [](const std::string& name) { return unicode::isValidUTF8(name); });
}

// The set holds the normalized form of each name seen so far. "é" as one code point and as "e"
// with a combining accent normalize alike, so the second insert fails and the whole map goes to
// base64. One such name alone stays text.
bool allKeysAreText(const std::map<std::string, std::string>& attributes) {
  std::set<std::string> canonical;
  for (const auto& [name, value] : attributes) {
    if (!unicode::isValidUTF8(name) || !canonical.insert(unicode::nfc(name)).second) return false;
  }
  return true;
}

void writeNames(Node& json, std::string_view key, const std::vector<std::string>& names) {
  // An empty list passes and is written as [], which keeps it distinct from an absent one. Names
  // are array elements here, not object keys, so canonically equivalent ones need no base64.
  if (allNamesAreText(names)) {
    json[std::string(key)] = names;
    return;
  }
  Node text = Node::array(), encoded = Node::array();
  for (const auto& name : names) {
    text.push_back(unicode::sanitizedUTF8(name));
    encoded.push_back(base64(name));
  }
  json[std::string(key)] = std::move(text);
  json[base64Key(key)] = std::move(encoded);
}

std::optional<std::vector<std::string>> readNames(const Node::object_t& object, std::string_view key) {
  const std::string encodedKey = base64Key(key);
  // A null base64 member does not count, and the text member is read instead.
  if (const Node* encoded = presentMember(object, encodedKey)) {
    return decoding::at(encodedKey, [&] {
      if (!encoded->is_array()) decoding::typeMismatch("Array", *encoded);
      std::vector<std::string> names;
      for (std::size_t index = 0; index < encoded->size(); ++index) {
        names.push_back(decoding::at(index, [&] { return bytesFromBase64((*encoded)[index]); }));
      }
      return names;
    });
  }
  return decoding::optional<std::vector<std::string>>(object, key);
}

// Values are base64 in both forms.
void writeAttributes(Node& json, std::string_view key, const std::map<std::string, std::string>& attributes) {
  // Decided once for the whole map: a single name that is not text puts every name into the base64
  // member.
  const bool text = allKeysAreText(attributes);
  Node plain = Node::object(), encoded = Node::object();
  for (const auto& [name, value] : attributes) {
    // Two different names may become the same once sanitized, and the later one then replaces the
    // earlier in `plain`. The base64 member still holds both, since different bytes give different
    // base64 keys.
    plain[text ? name : unicode::sanitizedUTF8(name)] = base64(value);
    if (!text) encoded[base64(name)] = base64(value);
  }
  json[std::string(key)] = std::move(plain);
  if (!text) json[base64Key(key)] = std::move(encoded);
}

std::optional<std::map<std::string, std::string>> readAttributes(const Node::object_t& object, std::string_view key) {
  const std::string encodedKey = base64Key(key);
  const Node* encoded = presentMember(object, encodedKey);
  const Node* found = encoded ? encoded : presentMember(object, key);
  if (!found) return std::nullopt;
  // Errors are placed under the member that was really read, which may be the base64 one.
  return decoding::at(encoded ? encodedKey : std::string(key), [&] {
    std::map<std::string, std::string> attributes;
    for (const auto& [name, value] : decoding::object(*found, "Dictionary")) {
      decoding::at(name, [&] {
        // The key is wrapped in a node so that it goes through the same check as a value. Should
        // two keys decode to the same name, the later one wins.
        attributes.insert_or_assign(encoded ? bytesFromBase64(Node(name)) : name, bytesFromBase64(value));
      });
    }
    return attributes;
  });
}


const Node& requiredMember(const Node::object_t& object, std::string_view key) {
  const Node* found = decoding::member(object, key);
  if (!found) decoding::keyNotFound(key);
  // Null is reported as a missing value under its key, not as a missing key.
  if (found->is_null()) {
    decoding::at(std::string(key), [] {
      decoding::fail(DecodingError::Kind::valueNotFound, "Expected a value but found null instead.");
    });
  }
  return *found;
}

// Runs `read` only on a member that is there and not null, within the key's place in the document.
// It serves the types whose JSON form needs a reader of its own, such as dates; plain types go
// through decoding::optional.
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

// The members a change and a snapshot share.
template <class Item>
void writeItem(Node& json, const Item& item) {
  // Discards whatever the node held, so a to_json must call this before it adds members of its
  // own.
  json = Node::object();
  json["url"] = fileURLString(item.url);
  if (item.modified) json["modified"] = secondsSinceReferenceDate(*item.modified);
  if (item.created) json["created"] = secondsSinceReferenceDate(*item.created);
  if (item.permissions) json["permissions"] = *item.permissions;
  if (item.tags) json["tags"] = *item.tags;
}

template <class Item>
void readItem(const Node::object_t& object, Item& item) {
  item.url = requiredValue(object, "url", urlFromJSON);
  item.modified = optionalMember(object, "modified", dateFromJSON);
  item.created = optionalMember(object, "created", dateFromJSON);
  item.permissions = decoding::optional<std::int64_t>(object, "permissions");
  item.tags = decoding::optional<std::vector<std::string>>(object, "tags");
}

}  // namespace

// For most fields presence alone counts: `hidden` set to false, permissions of 0 and an empty tag
// list, which clears the tags, are all work to do. Only the two attribute collections count as
// nothing when empty.
bool BatchAttributeChange::isEmpty() const {
  return !modified && !created && !permissions && !hidden && !locked && !tags &&
         (!removeAttributes || removeAttributes->empty()) && (!restoreAttributes || restoreAttributes->empty());
}

// `recursive` is folded in although isEmpty ignores it, because changes that differ only there
// compare unequal.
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
  // Parts the snapshot lacks stay absent and so are left alone. `hidden` and `locked` are plain
  // values in a snapshot and are therefore set in each restoring change, which means that isEmpty
  // is false for it even when nothing else was recorded. The snapshot describes one item, so the
  // permissions must not spread below a folder.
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
  writeItem(json, change);
  json["recursive"] = change.recursive;
  if (change.hidden) json["hidden"] = *change.hidden;
  if (change.locked) json["locked"] = *change.locked;
  // An empty collection is written too; only an absent one is left out.
  if (change.removeAttributes) writeNames(json, "removeAttributes", *change.removeAttributes);
  if (change.restoreAttributes) writeAttributes(json, "restoreAttributes", *change.restoreAttributes);
}

void from_json(const nlohmann::json& json, BatchAttributeChange& change) {
  const auto& object = decoding::object(json, "BatchAttributeChange");
  // Filled apart and moved over at the end, so that a throw part way leaves the caller's `change`
  // as it was.
  BatchAttributeChange read;
  readItem(object, read);
  read.recursive = decoding::required<bool>(object, "recursive");
  read.hidden = decoding::optional<bool>(object, "hidden");
  read.locked = decoding::optional<bool>(object, "locked");
  read.removeAttributes = readNames(object, "removeAttributes");
  read.restoreAttributes = readAttributes(object, "restoreAttributes");
  change = std::move(read);
}

void to_json(nlohmann::json& json, const BatchAttributeSnapshot& snapshot) {
  writeItem(json, snapshot);
  json["hidden"] = snapshot.hidden;
  json["locked"] = snapshot.locked;
  // Written even when empty, as {}, because from_json demands the member.
  writeAttributes(json, "removedAttributes", snapshot.removedAttributes);
}

void from_json(const nlohmann::json& json, BatchAttributeSnapshot& snapshot) {
  const auto& object = decoding::object(json, "BatchAttributeSnapshot");
  BatchAttributeSnapshot read;
  readItem(object, read);
  read.hidden = decoding::required<bool>(object, "hidden");
  read.locked = decoding::required<bool>(object, "locked");
  // Called only for its throw: a document with nothing but "removedAttributesBase64" is refused,
  // as is one where the text member is null.
  requiredMember(object, "removedAttributes");  // written in every form, beside any base64 one
  // After the check above there is a member to read, so the empty map serves only to unwrap the
  // optional.
  read.removedAttributes = readAttributes(object, "removedAttributes").value_or(std::map<std::string, std::string>{});
  snapshot = std::move(read);
}

}  // namespace sorvex
