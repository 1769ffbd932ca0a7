#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Themes/Theme.h"

namespace sorvex {

// Why a theme did not load; `description` is the text users see.
struct ThemeError {
  enum class Kind { incomplete, invalid, unknownParent, io, notAnObject };

  Kind kind = Kind::io;
  std::vector<std::string> missingKeys;  // incomplete
  std::string path;                      // invalid
  std::string text;                      // invalid: the reason; unknownParent: the name; io: the message

  static ThemeError incomplete(std::vector<std::string> missingKeys) { return {Kind::incomplete, std::move(missingKeys), {}, {}}; }
  static ThemeError invalid(std::string path, std::string reason) { return {Kind::invalid, {}, std::move(path), std::move(reason)}; }
  static ThemeError unknownParent(std::string name) { return {Kind::unknownParent, {}, {}, std::move(name)}; }
  static ThemeError io(std::string message) { return {Kind::io, {}, {}, std::move(message)}; }
  static ThemeError notAnObject() { return {Kind::notAnObject, {}, {}, {}}; }

  std::string description() const;
  friend bool operator==(const ThemeError&, const ThemeError&) = default;
};

// Turns a theme file into a Theme: read, parse, resolve the "inherits" chain (each parent
// deep-merged under its child), fill legacy tokens, decode. It knows no folders: parents come
// from the resolver, which gives a theme's raw object by name.
class ThemeLoader {
 public:
  using RawTheme = nlohmann::json;  // an object
  using Resolver = std::function<std::optional<RawTheme>(const std::string& name)>;

  // Theme files are small; a file far larger than any theme is refused unread.
  static constexpr std::size_t kMaxFileBytes = 4 << 20;

  explicit ThemeLoader(Resolver resolveParent) : resolveParent(std::move(resolveParent)) {}

  Resolver resolveParent;

  std::expected<Theme, ThemeError> load(const std::filesystem::path& url) const;
  std::expected<Theme, ThemeError> loadData(std::string_view data) const;
  std::expected<Theme, ThemeError> loadDictionary(const RawTheme& object) const;
  // The object merged with all its ancestors; `seen` holds the ancestors on the current chain.
  std::expected<RawTheme, ThemeError> resolveInheritance(const RawTheme& object, const std::set<std::string>& seen = {}) const;

  // The file's bytes, read only from a regular file: "Cannot read <path>: <system text>".
  static std::expected<std::string, ThemeError> read(const std::filesystem::path& url);
  static std::expected<RawTheme, ThemeError> dictionary(std::string_view data);
  // Objects merge member by member; anything else in `override` replaces.
  static RawTheme deepMerge(const RawTheme& base, const RawTheme& override);
  static RawTheme fillingLegacyTokens(RawTheme object);
  static std::expected<Theme, ThemeError> decode(const RawTheme& object);
  static std::vector<std::string> missingRequiredKeys(const RawTheme& object);
  static std::vector<std::string> leafPaths(const RawTheme& object, const std::string& prefix,
                                            const std::set<std::string>& stopAt);
  // Keys and decimal indexes joined with "." ("highlighting.custom.0.mask").
  static std::string pathString(const std::vector<DecodingError::PathElement>& codingPath);

  // (path, from): a key the merged object lacks takes the value of another.
  static const std::vector<std::pair<std::string, std::string>>& legacyTokens();
  // The 112 required key paths of a theme, in ascending order.
  static const std::vector<std::string>& requiredKeyPaths();
};

}  // namespace sorvex
