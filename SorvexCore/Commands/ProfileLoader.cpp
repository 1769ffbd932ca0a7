/*
 * Turns the bytes of a profile file into a KeyboardProfile in stages, each run only when the one
 * before it succeeded and each with its own kind of ProfileError. loadFile reads the bytes and
 * hands them to loadData, which parses the JSON, decodes it and then tests the binding texts.
 * Checking the commands against a registry is a separate step that a caller asks for through
 * validate, so a profile that loads may still name unknown commands.
 */
#include "SorvexCore/Commands/ProfileLoader.h"

#include <set>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Platform/FileIO.h"

namespace sorvex {
namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

}  // namespace

std::string ProfileError::description() const {
  switch (kind) {
    case Kind::io:
      return message;
    case Kind::malformed:
      return "Malformed profile: " + message;
    case Kind::invalidKeyStrokes:
      return "Unparsable key strokes: " + joined(items);
    case Kind::unknownCommands:
      return "Unknown commands: " + joined(items);
  }
  // Reached only when kind holds a value outside the enumerators.
  return message;
}

std::expected<std::string, ProfileError> ProfileLoader::read(const std::filesystem::path& file) {
  auto data = readWholeFile(file, kMaxFileBytes);
  if (!data) return std::unexpected(ProfileError::io("Cannot read " + file.string() + ": " + data.error().message));
  return std::move(*data);
}

std::expected<KeyboardProfile, ProfileError> ProfileLoader::loadFile(const std::filesystem::path& file) const {
  auto data = read(file);
  if (!data) return std::unexpected(std::move(data.error()));
  return loadData(*data);
}

std::expected<KeyboardProfile, ProfileError> ProfileLoader::loadData(std::string_view data) const {
  auto node = parseJSONObjectGraph(data);
  if (!node) return std::unexpected(ProfileError::malformed(node.error().description()));
  auto profile = decodeJSON<KeyboardProfile>(*node);
  if (!profile) return std::unexpected(ProfileError::malformed(profile.error().description()));
  std::vector<std::string> unparsable;  // the map keeps them in text order
  for (const auto& [text, command] : profile->bindings) {
    // Only whether the text parses matters: the stroke is dropped and the profile keeps its text.
    // The loop goes on after a bad one, so that the error lists them all.
    if (!KeyStroke::parse(text)) unparsable.push_back(text);
  }
  if (!unparsable.empty()) return std::unexpected(ProfileError::invalidKeyStrokes(std::move(unparsable)));
  return std::move(*profile);
}

std::vector<std::string> ProfileLoader::unknownCommands(const KeyboardProfile& profile,
                                                        const CommandRegistry& registry) const {
  std::set<std::string> unknown;
  for (const auto& [text, command] : profile.bindings) {
    // The dot is part of the test: "plugin.x" is skipped, while "plugin" or "plugins.x" is looked
    // up like the rest.
    if (command.rawValue.starts_with("plugin.")) continue;
    if (!registry.descriptor(command)) unknown.insert(command.rawValue);
  }
  return {unknown.begin(), unknown.end()};
}

std::expected<void, ProfileError> ProfileLoader::validate(const KeyboardProfile& profile,
                                                          const CommandRegistry& registry) const {
  auto unknown = unknownCommands(profile, registry);
  if (!unknown.empty()) return std::unexpected(ProfileError::unknownCommands(std::move(unknown)));
  return {};
}

}  // namespace sorvex
