/*
 * Turns JSON text into a typed theme, or into a ThemeError that says what stopped it. The parsed
 * object is first merged with its ancestors, then gaps left by older themes are filled, and only
 * then is it decoded, so a child may leave out whatever an ancestor supplies. When decoding meets
 * an absent key, the error is widened to every absent required key, found by walking the paths of
 * a reference theme. Parents come only from the resolver given to the loader.
 */
#include "SorvexCore/Themes/ThemeLoader.h"

#include <algorithm>

#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Themes/ThemeDecoding.h"

namespace sorvex {
namespace {

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// Empty pieces are dropped, so "a..b" gives "a" and "b". When no dot is left, `end` is the size
// and `start` passes it, which ends the loop.
std::vector<std::string> keys(std::string_view path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('.', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) pieces.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

}  // namespace

std::string ThemeError::description() const {
  // There is no default label, so a compiler can point out a new kind that has no text here.
  switch (kind) {
    case Kind::incomplete:
      return "Theme is incomplete. Missing: " + joined(missingKeys, ", ");
    case Kind::invalid:
      return "Invalid value at " + path + ": " + text;
    case Kind::unknownParent:
      return "Theme inherits from unknown theme '" + text + "'";
    case Kind::io:
      return text;
    case Kind::notAnObject:
      return "Theme file is not a JSON object";
  }
  return text;
}

std::expected<std::string, ThemeError> ThemeLoader::read(const std::filesystem::path& url) {
  auto data = readWholeFile(url, kMaxFileBytes);
  if (!data) return std::unexpected(ThemeError::io("Cannot read " + url.string() + ": " + data.error().message));
  return std::move(*data);
}

std::expected<Theme, ThemeError> ThemeLoader::load(const std::filesystem::path& url) const {
  auto data = read(url);
  if (!data) return std::unexpected(std::move(data.error()));
  return loadData(*data);
}

std::expected<Theme, ThemeError> ThemeLoader::loadData(std::string_view data) const {
  auto object = dictionary(data);
  if (!object) return std::unexpected(std::move(object.error()));
  return loadDictionary(*object);
}

// Filling must follow the merge: an ancestor's panel.cloudBadge then counts as present, and
// otherwise the accent copied is the one that won the merge.
std::expected<Theme, ThemeError> ThemeLoader::loadDictionary(const RawTheme& object) const {
  auto resolved = resolveInheritance(object, {});
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return decode(fillingLegacyTokens(std::move(*resolved)));
}

// Recurses to the top of the chain and merges on the way back, so the nearest theme wins each
// conflict.
std::expected<ThemeLoader::RawTheme, ThemeError> ThemeLoader::resolveInheritance(const RawTheme& object,
                                                                                const std::set<std::string>& seen) const {
  auto inherits = object.find("inherits");
  // An absent, non-string or empty "inherits" ends the chain without an error.
  if (!object.is_object() || inherits == object.end() || !inherits->is_string() ||
      inherits->get_ref<const std::string&>().empty()) {
    return object;
  }
  const std::string parentName = inherits->get<std::string>();
  // The starting theme's own name is not in `seen`, so a loop is noticed one round late: for Day
  // inheriting Night and Night inheriting Day, loading Day adds Night, then Day, and stops when
  // Night comes up again.
  if (seen.contains(parentName)) {
    return std::unexpected(ThemeError::invalid("inherits", "Inheritance cycle via '" + parentName + "'"));
  }
  // Calling an empty std::function throws, so a loader without a resolver reports the parent as
  // unknown instead.
  std::optional<RawTheme> parent = resolveParent ? resolveParent(parentName) : std::nullopt;
  if (!parent) return std::unexpected(ThemeError::unknownParent(parentName));
  auto chain = seen;
  chain.insert(parentName);
  auto resolvedParent = resolveInheritance(*parent, chain);
  if (!resolvedParent) return std::unexpected(std::move(resolvedParent.error()));
  RawTheme merged = deepMerge(*resolvedParent, object);
  // Without this a nameless child would pass under its ancestor's name.
  if (!object.contains("name")) merged.erase("name");
  merged["inherits"] = parentName;
  return merged;
}

std::expected<ThemeLoader::RawTheme, ThemeError> ThemeLoader::dictionary(std::string_view data) {
  auto node = parseJSONObjectGraph(data);
  if (!node) return std::unexpected(ThemeError::invalid("", "Malformed JSON: " + node.error().description()));
  if (!node->is_object()) return std::unexpected(ThemeError::notAnObject());
  return std::move(*node);
}

// Merging {"panel": {"a": 1, "b": 2}} with {"panel": {"b": 3}} keeps a as 1 and sets b to 3.
// Arrays are replaced whole, and a null in `override` replaces the value rather than removing the
// key.
ThemeLoader::RawTheme ThemeLoader::deepMerge(const RawTheme& base, const RawTheme& override) {
  if (!base.is_object() || !override.is_object()) return override;
  RawTheme result = base;
  for (const auto& [key, value] : override.items()) {
    auto existing = result.find(key);
    if (value.is_object() && existing != result.end() && existing->is_object()) {
      *existing = deepMerge(*existing, value);
    } else {
      result[key] = value;
    }
  }
  return result;
}

ThemeLoader::RawTheme ThemeLoader::fillingLegacyTokens(RawTheme object) {
  if (!object.is_object()) return object;
  for (const auto& [path, from] : legacyTokens()) {
    auto target = keys(path), source = keys(from);
    // Handles only section.key paths; a deeper pair added to the table would be skipped without
    // notice.
    if (target.size() != 2 || source.size() != 2) continue;
    auto section = object.find(target[0]);
    // An absent section is not created, so its keys still count as missing. A key that is present
    // but null is left alone.
    if (section == object.end() || !section->is_object() || section->contains(target[1])) continue;
    auto origin = object.find(source[0]);
    if (origin == object.end() || !origin->is_object()) continue;
    auto value = origin->find(source[1]);
    if (value == origin->end()) continue;
    (*section)[target[1]] = *value;
  }
  return object;
}

std::expected<Theme, ThemeError> ThemeLoader::decode(const RawTheme& object) {
  // The graph may come from a caller rather than the reader: refuse what no JSON text can hold.
  if (auto written = JSONWriter::write(object); !written) {
    return std::unexpected(ThemeError::invalid("", "Not serialisable: " + written.error().description()));
  }
  auto theme = decodeJSON<Theme>(object);
  if (theme) return std::move(*theme);
  const DecodingError& error = theme.error();
  const std::string path = pathString(error.codingPath);
  switch (error.kind) {
    // The decoder names one absent key, but users get the full list. The list comes back empty
    // when the key lies outside the required paths, for example in one record of
    // highlighting.custom; then the name is taken from the error.
    case DecodingError::Kind::keyNotFound: {
      auto missing = missingRequiredKeys(object);
      if (missing.empty()) {
        // The missing key's own name is in the description: No value associated with key "K".
        const auto& text = error.debugDescription;
        // Uses the first and last quote, so a key that itself contains quotes stays whole. Path
        // "highlighting.custom.0" with key "mask" gives "highlighting.custom.0.mask".
        auto open = text.find('"'), close = text.rfind('"');
        std::string key = open != std::string::npos && close > open ? text.substr(open + 1, close - open - 1) : text;
        missing.push_back(path.empty() ? key : path + "." + key);
      }
      return std::unexpected(ThemeError::incomplete(std::move(missing)));
    }
    case DecodingError::Kind::valueNotFound:
      // "Expected Double value but found null instead." becomes "Missing value of type Double".
      return std::unexpected(ThemeError::invalid(path, "Missing value of type " + themeDecoding::expectedTypeName(error.debugDescription)));
    case DecodingError::Kind::typeMismatch:
      return std::unexpected(ThemeError::invalid(
          path, "Expected " + themeDecoding::expectedTypeName(error.debugDescription) + ": " + error.debugDescription));
    case DecodingError::Kind::dataCorrupted:
      return std::unexpected(ThemeError::invalid(path, error.debugDescription));
  }
  return std::unexpected(ThemeError::invalid(path, error.debugDescription));
}

// Only presence is tested: a null at the end of a path counts as found and is left for decode to
// report.
std::vector<std::string> ThemeLoader::missingRequiredKeys(const RawTheme& object) {
  std::vector<std::string> missing;
  for (const auto& path : requiredKeyPaths()) {
    const RawTheme* current = &object;
    for (const auto& key : keys(path)) {
      // Reached with keys still to follow, so a missing or non-object step on the way makes the
      // whole path missing.
      if (current == nullptr || !current->is_object()) {
        current = nullptr;
        break;
      }
      auto found = current->find(key);
      current = found == current->end() ? nullptr : &*found;
    }
    if (current == nullptr) missing.push_back(path);
  }
  return missing;
}

// A path in `stopAt` is listed itself even when it holds an object, so the key is required but its
// contents are not. An empty object elsewhere adds nothing.
std::vector<std::string> ThemeLoader::leafPaths(const RawTheme& object, const std::string& prefix,
                                                const std::set<std::string>& stopAt) {
  std::vector<std::string> paths;
  if (!object.is_object()) return paths;
  for (const auto& [key, value] : object.items()) {
    std::string path = prefix.empty() ? key : prefix + "." + key;
    if (value.is_object() && !stopAt.contains(path)) {
      auto inner = leafPaths(value, path, stopAt);
      paths.insert(paths.end(), inner.begin(), inner.end());
    } else {
      paths.push_back(std::move(path));
    }
  }
  return paths;
}

std::string ThemeLoader::pathString(const std::vector<DecodingError::PathElement>& codingPath) {
  std::string text;
  for (const auto& element : codingPath) {
    if (!text.empty()) text += '.';
    if (const auto* key = std::get_if<std::string>(&element)) {
      text += *key;
    } else {
      text += std::to_string(std::get<std::size_t>(element));
    }
  }
  return text;
}

const std::vector<std::pair<std::string, std::string>>& ThemeLoader::legacyTokens() {
  static const std::vector<std::pair<std::string, std::string>> tokens = {{"panel.cloudBadge", "semantic.accent"}};
  return tokens;
}

const std::vector<std::string>& ThemeLoader::requiredKeyPaths() {
  // Built once, on first use, which the language makes thread-safe. The list follows
  // Theme::schemaReference(), so a field written there becomes required with no edit here.
  static const std::vector<std::string> paths = [] {
    auto written = JSONWriter::write(nlohmann::json(Theme::schemaReference()));
    // An empty list is kept for the rest of the run; decode then names just the one key from its
    // error.
    if (!written) return std::vector<std::string>{};
    auto object = parseJSONObjectGraph(*written);
    if (!object || !object->is_object()) return std::vector<std::string>{};
    auto leaves = leafPaths(*object, "", {"viewer.syntax", "highlighting.custom"});
    // The walk goes key by key within each object, which can differ from the order of whole paths:
    // "a.x" is met before "a-b", yet '-' sorts before '.'.
    std::sort(leaves.begin(), leaves.end());
    return leaves;
  }();
  return paths;
}

}  // namespace sorvex
