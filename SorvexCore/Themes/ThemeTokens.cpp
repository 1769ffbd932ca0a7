/*
 * Turns the enum values of a theme file into words and back. Each enum has one constant table, and
 * macros generate its public functions from that table, so text lookup, case listing and JSON
 * share the same words. Lookup of an unknown word gives an empty result, while JSON decoding
 * reports an error.
 */
#include "SorvexCore/Themes/ThemeTokens.h"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"

namespace sorvex {
namespace {

// Pairs each case with its word at the same index. word() uses the enum's value as the index,
// while find() searches the words and returns the case beside the match. Both agree only if the
// cases are listed in declaration order with values counting from 0.
template <class E, std::size_t N>
struct Words {
  std::array<E, N> cases;
  std::array<std::string_view, N> words;
  std::string_view typeName;

  std::string_view word(E value) const { return words[static_cast<std::size_t>(value)]; }
  std::optional<E> find(std::string_view raw) const {
    for (std::size_t index = 0; index < N; ++index) {
      // Exact comparison, so "Dark" does not find "dark".
      if (words[index] == raw) return cases[index];
    }
    return std::nullopt;
  }
  E decode(const nlohmann::json& node) const {
    if (!node.is_string()) decoding::typeMismatch("String", node);
    const auto& text = node.get_ref<const std::string&>();
    auto found = find(text);
    // Neither error helper may return: the code after this one dereferences found, which would be
    // empty.
    if (!found) decoding::invalidRawValue(typeName, text);
    return *found;
  }
};

// The size is written by hand. A list shorter than it still compiles and leaves empty words at the
// end, so a new case needs the size, the case and the word changed together.
constexpr Words<ThemeAppearance, 2> kAppearance{{ThemeAppearance::light, ThemeAppearance::dark}, {"light", "dark"}, "ThemeAppearance"};
constexpr Words<CursorStyle, 2> kCursorStyle{{CursorStyle::bar, CursorStyle::frame}, {"bar", "frame"}, "CursorStyle"};
constexpr Words<FontWeightToken, 4> kFontWeight{
    {FontWeightToken::regular, FontWeightToken::medium, FontWeightToken::semibold, FontWeightToken::bold},
    {"regular", "medium", "semibold", "bold"},
    "FontWeightToken"};
constexpr Words<Density, 3> kDensity{{Density::compact, Density::regular, Density::comfortable}, {"compact", "regular", "comfortable"}, "Density"};
constexpr Words<IconSet, 2> kIconSet{{IconSet::glyph, IconSet::color}, {"glyph", "color"}, "IconSet"};
constexpr Words<IconTint, 3> kIconTint{{IconTint::foreground, IconTint::accent, IconTint::none}, {"foreground", "accent", "none"}, "IconTint"};
// The word for operator_ is "operator", without the underscore that C++ forces on the case name.
constexpr Words<SyntaxScope, 16> kSyntaxScope{
    {SyntaxScope::plain, SyntaxScope::keyword, SyntaxScope::string, SyntaxScope::number, SyntaxScope::comment,
     SyntaxScope::type, SyntaxScope::function, SyntaxScope::variable, SyntaxScope::operator_, SyntaxScope::punctuation,
     SyntaxScope::attribute, SyntaxScope::constant, SyntaxScope::tag, SyntaxScope::regex, SyntaxScope::markup,
     SyntaxScope::invalid},
    {"plain", "keyword", "string", "number", "comment", "type", "function", "variable", "operator", "punctuation",
     "attribute", "constant", "tag", "regex", "markup", "invalid"},
    "SyntaxScope"};

}  // namespace

// The span from allCases points into the constant table, which lives as long as the program, so
// callers may keep it.
#define SORVEX_THEME_WORDS(Type, table)                                                         \
  std::string_view rawValue(Type value) { return table.word(value); }                           \
  template <>                                                                                   \
  std::optional<Type> fromRaw<Type>(std::string_view raw) {                                     \
    return table.find(raw);                                                                     \
  }                                                                                             \
  template <>                                                                                   \
  std::span<const Type> allCases<Type>() {                                                      \
    return table.cases;                                                                         \
  }

// Kept apart from the macro above so that an enum can have words without JSON, as SyntaxScope
// does.
#define SORVEX_THEME_TOKEN_JSON(Type, table)                                                    \
  void to_json(nlohmann::json& node, Type value) { node = std::string(table.word(value)); }     \
  void from_json(const nlohmann::json& node, Type& value) { value = table.decode(node); }

// An enum needs a line in each list to be usable both as text and in JSON.
SORVEX_THEME_WORDS(ThemeAppearance, kAppearance)
SORVEX_THEME_WORDS(CursorStyle, kCursorStyle)
SORVEX_THEME_WORDS(FontWeightToken, kFontWeight)
SORVEX_THEME_WORDS(Density, kDensity)
SORVEX_THEME_WORDS(IconSet, kIconSet)
SORVEX_THEME_WORDS(IconTint, kIconTint)
SORVEX_THEME_WORDS(SyntaxScope, kSyntaxScope)
SORVEX_THEME_TOKEN_JSON(ThemeAppearance, kAppearance)
SORVEX_THEME_TOKEN_JSON(CursorStyle, kCursorStyle)
SORVEX_THEME_TOKEN_JSON(FontWeightToken, kFontWeight)
SORVEX_THEME_TOKEN_JSON(Density, kDensity)
SORVEX_THEME_TOKEN_JSON(IconSet, kIconSet)
SORVEX_THEME_TOKEN_JSON(IconTint, kIconTint)

}  // namespace sorvex
