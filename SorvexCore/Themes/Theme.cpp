/*
 * Hashes themes and converts them to and from JSON with templates that walk a record's fields()
 * list. The root Theme and its sections share them: a section met as a field goes through its own
 * function, which lands in the same template one level down. The reference theme is also built
 * here.
 */
#include "SorvexCore/Themes/Theme.h"

#include <type_traits>

#include <nlohmann/json.hpp>

#include "SorvexCore/Themes/ThemeDecoding.h"

namespace sorvex {
namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Chooses the hash by exact field type at compile time. A type without a branch, such as
// ThemeColor or a section, needs a hashValue overload or the build fails.
template <class T>
std::size_t fieldHash(const T& value) {
  if constexpr (std::is_same_v<T, double>) return themeHash::number(value);
  else if constexpr (std::is_same_v<T, bool> || std::is_enum_v<T>) return static_cast<std::size_t>(value);
  else if constexpr (std::is_same_v<T, std::string>) return std::hash<std::string>{}(value);
  else if constexpr (IsOptional<T>::value) {
    // An absent value hashes to 0 and a present one starts from 1, so an empty font name is not
    // treated like a missing one.
    std::size_t seed = value ? 1 : 0;
    if (value) themeHash::combine(seed, fieldHash(*value));
    return seed;
  } else if constexpr (std::is_same_v<T, std::vector<HighlightRule>>) {
    std::size_t seed = value.size();
    for (const auto& rule : value) themeHash::combine(seed, hashValue(rule));
    return seed;
  } else if constexpr (std::is_same_v<T, std::unordered_map<std::string, ThemeColor>>) {
    // A sum does not depend on the order of the members.
    std::size_t sum = 0;
    // Equal maps may iterate in different orders yet must hash alike: entry hashes 5 and 7 give 12
    // either way. Name and colour are mixed first, which ties each colour to its name.
    for (const auto& [name, color] : value) {
      std::size_t seed = std::hash<std::string>{}(name);
      themeHash::combine(seed, hashValue(color));
      sum += seed;
    }
    return sum;
  } else {
    return hashValue(value);
  }
}

template <class Record>
std::size_t recordHash(const Record& record) {
  std::size_t seed = 0;
  Record::fields(record, [&](const char*, const auto& field) { themeHash::combine(seed, fieldHash(field)); });
  return seed;
}

template <class Record>
void encodeRecord(nlohmann::json& node, const Record& record) {
  node = nlohmann::json::object();
  Record::fields(record, [&](const char* key, const auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (IsOptional<T>::value) {
      if (field) node[key] = *field;
    } else {
      node[key] = field;
    }
  });
}

std::unordered_map<std::string, ThemeColor> readSyntax(const decoding::Node& node) {
  const auto& object = decoding::object(node, "Dictionary");
  std::unordered_map<std::string, ThemeColor> table;
  for (const auto& [name, value] : object) {
    table[name] = decoding::at(name, [&] { return themeDecoding::nonNull<ThemeColor>(value, "ThemeColor"); });
  }
  return table;
}

template <class Record>
void decodeRecord(const nlohmann::json& node, Record& record) {
  const auto& object = decoding::object(node, "Dictionary");
  Record::fields(record, [&](const char* key, auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (IsOptional<T>::value) {
      field = themeDecoding::optional<typename T::value_type>(object, key);
    } else if constexpr (std::is_same_v<T, std::unordered_map<std::string, ThemeColor>>) {
      // The table has its own branch because its keys are free names, not a fixed field list. A
      // missing table fails, while {} gives an empty one.
      const decoding::Node* found = decoding::member(object, key);
      if (found == nullptr) decoding::keyNotFound(key);
      field = decoding::at(std::string(key), [&] {
        // Only what this call does with null matters, as its result is dropped; bool merely fills
        // the template argument.
        if (found->is_null()) themeDecoding::nonNull<bool>(*found, "Dictionary");
        return readSyntax(*found);
      });
    } else {
      field = themeDecoding::required<T>(object, key);
    }
  });
}

}  // namespace

// Defines the three functions that Theme.h declares for a type. A section listed there but not
// here compiles, then fails to link where one of them is used.
#define SORVEX_THEME_SECTION_IMPL(Type)                                                  \
  std::size_t hashValue(const Type& value) { return recordHash(value); }                \
  void to_json(nlohmann::json& node, const Type& value) { encodeRecord(node, value); }  \
  void from_json(const nlohmann::json& node, Type& value) { decodeRecord(node, value); }

SORVEX_THEME_SECTION_IMPL(Theme)
SORVEX_THEME_SECTION_IMPL(Theme::Window)
SORVEX_THEME_SECTION_IMPL(Theme::Panel)
SORVEX_THEME_SECTION_IMPL(Theme::Cursor)
SORVEX_THEME_SECTION_IMPL(Theme::Marking)
SORVEX_THEME_SECTION_IMPL(Theme::Headers)
SORVEX_THEME_SECTION_IMPL(Theme::InfoLine)
SORVEX_THEME_SECTION_IMPL(Theme::FunctionBar)
SORVEX_THEME_SECTION_IMPL(Theme::VolumeBar)
SORVEX_THEME_SECTION_IMPL(Theme::Highlighting)
SORVEX_THEME_SECTION_IMPL(Theme::Semantic)
SORVEX_THEME_SECTION_IMPL(Theme::Viewer)
SORVEX_THEME_SECTION_IMPL(Theme::Dialogs)
SORVEX_THEME_SECTION_IMPL(Theme::Typography)
SORVEX_THEME_SECTION_IMPL(Theme::Metrics)
SORVEX_THEME_SECTION_IMPL(Theme::Icons)

const Theme& Theme::schemaReference() {
  // Built on the first call, which C++ makes thread-safe for a local static. Only the sizes need
  // setting, since their initializers are 0; the other fields keep their defaults.
  static const Theme reference = [] {
    Theme theme;
    theme.typography.baseSize = 12;
    theme.metrics.rowHeight = 19;
    theme.metrics.columnPadding = 6;
    theme.metrics.cornerRadius = 3;
    theme.metrics.separatorThickness = 1;
    theme.icons.size = 14;
    return theme;
  }();
  return reference;
}

}  // namespace sorvex
