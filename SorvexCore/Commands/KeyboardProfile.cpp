/*
 * Looks up key bindings in both directions, works out function bar labels, and reads and writes
 * profiles as JSON. Bindings are held as text and parsed at each lookup, so an unparsable text is
 * stored and written out but never matches a stroke. functionBarLabel builds on command: it turns
 * a key and a modifier word into a stroke, the stroke into a command and the command into its
 * short title. The hash walks sorted maps, so equal profiles are hashed in the same order.
 */
#include "SorvexCore/Commands/KeyboardProfile.h"

#include <algorithm>
#include <functional>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/HashCombine.h"

namespace sorvex {
namespace {

// Each prefix uses a word that KeyStroke::parse accepts, so prefix and key together form a stroke
// text: "control" and "F5" give "Ctrl+F5". The modifier is matched in lower case only.
std::string_view strokePrefix(std::string_view modifier) {
  if (modifier == "shift") return "Shift+";
  if (modifier == "control") return "Ctrl+";
  if (modifier == "option") return "Opt+";
  if (modifier == "command") return "Cmd+";
  return {};
}

}  // namespace

KeyboardProfile::KeyboardProfile(std::string name, std::string description, std::map<std::string, CommandID> bindings,
                                 FunctionBarLabels functionBarLabels, std::optional<std::string> basedOn,
                                 std::optional<std::vector<CommandID>> suppressedDefaults)
    : name(std::move(name)),
      description(std::move(description)),
      bindings(std::move(bindings)),
      functionBarLabels(std::move(functionBarLabels)),
      basedOn(std::move(basedOn)),
      suppressedDefaults(std::move(suppressedDefaults)) {}

std::optional<CommandID> KeyboardProfile::command(const KeyStroke& stroke) const {
  // A scan instead of a map lookup, because one stroke has several spellings. If both "Control+F5"
  // and "Ctrl+F5" are bound, the command of "Control+F5" is returned, as that text sorts first.
  for (const auto& [text, command] : bindings) {
    auto bound = KeyStroke::parse(text);
    if (bound && *bound == stroke) return command;
  }
  return std::nullopt;
}

std::vector<KeyStroke> KeyboardProfile::strokes(const CommandID& command) const {
  // The map's byte order of UTF-8 texts is their scalar order.
  std::vector<KeyStroke> result;
  for (const auto& [text, bound] : bindings) {
    if (bound != command) continue;
    // Two spellings of one stroke bound to this command give two equal entries.
    if (auto stroke = KeyStroke::parse(text)) result.push_back(std::move(*stroke));
  }
  return result;
}

std::optional<std::string> KeyboardProfile::functionBarLabel(std::string_view key, std::string_view modifier,
                                                             const CommandRegistry& registry) const {
  // An explicit label is returned even when it is empty or the stroke runs no command. A row that
  // lacks this key falls through to the command lookup.
  if (auto row = functionBarLabels.find(std::string(modifier)); row != functionBarLabels.end()) {
    if (auto label = row->second.find(std::string(key)); label != row->second.end()) return label->second;
  }
  auto stroke = KeyStroke::parse(std::string(strokePrefix(modifier)) + std::string(key));
  if (!stroke) return std::nullopt;
  auto bound = command(*stroke);
  if (!bound) return std::nullopt;
  auto descriptor = registry.descriptor(*bound);
  if (!descriptor) return std::nullopt;
  return descriptor->shortTitle;
}

// Mixes in the binding texts as written, just as the defaulted equality compares them: a profile
// with "Ctrl+A" is not equal to one with "Control+A".
std::size_t KeyboardProfile::hash() const {
  std::hash<std::string> text;
  std::size_t seed = text(name);
  hashCombine(seed, text(description));
  for (const auto& [stroke, command] : bindings) {
    hashCombine(seed, text(stroke));
    hashCombine(seed, std::hash<CommandID>()(command));
  }
  for (const auto& [modifier, labels] : functionBarLabels) {
    hashCombine(seed, text(modifier));
    for (const auto& [key, label] : labels) {
      hashCombine(seed, text(key));
      hashCombine(seed, text(label));
    }
  }
  hashCombine(seed, basedOn ? text(*basedOn) + 1 : 0);
  if (suppressedDefaults) {
    // The added 1 tells an empty list, which mixes in 1, from an absent one, which mixes in
    // nothing.
    hashCombine(seed, suppressedDefaults->size() + 1);
    for (const auto& command : *suppressedDefaults) hashCombine(seed, std::hash<CommandID>()(command));
  }
  return seed;
}

void to_json(nlohmann::json& node, const KeyboardProfile& profile) {
  node = nlohmann::json::object();
  node["name"] = profile.name;
  node["description"] = profile.description;
  // Starting from an object and not from a default null value makes an empty table come out as {}.
  // from_json needs that, since it refuses null for "bindings" and "functionBarLabels".
  nlohmann::json bindings = nlohmann::json::object();
  for (const auto& [stroke, command] : profile.bindings) bindings[stroke] = command.rawValue;
  node["bindings"] = std::move(bindings);
  nlohmann::json labels = nlohmann::json::object();
  for (const auto& [modifier, row] : profile.functionBarLabels) {
    nlohmann::json keys = nlohmann::json::object();
    for (const auto& [key, label] : row) keys[key] = label;
    labels[modifier] = std::move(keys);
  }
  node["functionBarLabels"] = std::move(labels);
  if (profile.basedOn) node["basedOn"] = *profile.basedOn;
  // An empty list is still written, as [], so it reads back as present and empty, not as none.
  if (profile.suppressedDefaults) {
    nlohmann::json suppressed = nlohmann::json::array();
    for (const auto& command : *profile.suppressedDefaults) suppressed.push_back(command.rawValue);
    node["suppressedDefaults"] = std::move(suppressed);
  }
}

namespace {

// An object keyed by text, each member read with `read` under its key's path.
template <class Read>
auto readDictionary(const nlohmann::json& node, Read read) {
  // The value type follows from what read returns, so the nested call for "functionBarLabels"
  // yields a map of maps.
  std::map<std::string, decltype(read(node))> table;
  for (const auto& [key, member] : decoding::object(node, "Dictionary<String, Any>")) {
    table.emplace(key, decoding::at(key, [&] { return read(member); }));
  }
  return table;
}

// A required member read with `read`: missing is keyNotFound, null is valueNotFound.
template <class Read>
auto requiredMember(const nlohmann::json::object_t& object, std::string_view key, Read read) {
  const nlohmann::json* found = decoding::member(object, key);
  // This call must not return, because found is dereferenced below.
  if (found == nullptr) decoding::keyNotFound(key);
  return decoding::at(std::string(key), [&] {
    if (found->is_null()) decoding::fail(DecodingError::Kind::valueNotFound, "Expected a value but found null instead.");
    return read(*found);
  });
}

CommandID readCommand(const nlohmann::json& node) { return decoding::value<CommandID>(node); }
std::string readText(const nlohmann::json& node) { return decoding::value<std::string>(node); }

}  // namespace

void from_json(const nlohmann::json& node, KeyboardProfile& profile) {
  const auto& object = decoding::object(node, "KeyboardProfile");
  // Filled apart from the caller's object, so a failure in any member leaves profile unchanged.
  KeyboardProfile read;
  read.name = decoding::required<std::string>(object, "name");
  read.description = decoding::required<std::string>(object, "description");
  read.bindings = requiredMember(object, "bindings", [](const nlohmann::json& table) { return readDictionary(table, readCommand); });
  read.functionBarLabels = requiredMember(object, "functionBarLabels", [](const nlohmann::json& table) {
    return readDictionary(table, [](const nlohmann::json& row) { return readDictionary(row, readText); });
  });
  read.basedOn = decoding::optional<std::string>(object, "basedOn");
  read.suppressedDefaults = decoding::optional<std::vector<CommandID>>(object, "suppressedDefaults");
  profile = std::move(read);
}

}  // namespace sorvex
