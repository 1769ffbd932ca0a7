/*
 * Declares the enums a theme file can name and the functions that convert them to and from text
 * and JSON. The conversions are defined from tables in the source file, which rely on the order of
 * the cases here.
 */
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "SorvexCore/Foundation/RawValue.h"

// The fixed words of a theme file. Each word is its case's name, compared case-sensitively.
namespace sorvex {

// In each of these enums the value doubles as an index into its word table, so adding or
// reordering cases means changing the table to match.
enum class ThemeAppearance { light, dark };
enum class CursorStyle { bar, frame };
enum class FontWeightToken { regular, medium, semibold, bold };
enum class Density { compact, regular, comfortable };
enum class IconSet { glyph, color };
enum class IconTint { foreground, accent, none };
// The viewer's syntax-colour scopes: the expected keys of a theme's viewer.syntax. Never encoded.
enum class SyntaxScope {
  plain, keyword, string, number, comment, type, function, variable,
  // The underscore is there because "operator" is a keyword.
  operator_, punctuation, attribute, constant, tag, regex, markup, invalid,
};

// The specialisations are declared here so that code using them does not instantiate the general
// templates instead.
#define SORVEX_THEME_TOKEN(Type)                                  \
  std::string_view rawValue(Type value);                          \
  template <>                                                     \
  std::optional<Type> fromRaw<Type>(std::string_view raw);        \
  template <>                                                     \
  std::span<const Type> allCases<Type>();                         \
  void to_json(nlohmann::json& node, Type value);                 \
  void from_json(const nlohmann::json& node, Type& value);

SORVEX_THEME_TOKEN(ThemeAppearance)
SORVEX_THEME_TOKEN(CursorStyle)
SORVEX_THEME_TOKEN(FontWeightToken)
SORVEX_THEME_TOKEN(Density)
SORVEX_THEME_TOKEN(IconSet)
SORVEX_THEME_TOKEN(IconTint)
#undef SORVEX_THEME_TOKEN

std::string_view rawValue(SyntaxScope scope);
// Declared by hand because the macro would add the JSON functions, which this enum does not have.
template <>
std::optional<SyntaxScope> fromRaw<SyntaxScope>(std::string_view raw);
template <>
std::span<const SyntaxScope> allCases<SyntaxScope>();

}  // namespace sorvex
