#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "SorvexCore/Foundation/RawValue.h"
#include "SorvexCore/Foundation/UUID.h"

namespace sorvex {

// Which part of a name a rule works on: the whole name, the base, or the extension without its dot.
enum class RenameScope { name, base, ext };
enum class RenameCase { upper, lower, title, sentence };
// Where a counter or date goes relative to the base.
enum class RenamePosition { prefix, suffix, replace };
// `exif` falls back to the modification date when an item has no capture date.
enum class RenameDateSource { modified, exif };

// One transformation of a rename rule list. Every kind carries all fields; a kind reads only its
// own, and the others are kept, compared and written all the same.
struct RenameRule {
  enum class Kind { findReplace, changeCase, counter, insert, trim, date, template_ };

  UUID id;
  Kind kind = Kind::findReplace;
  bool enabled = true;
  std::string find;
  std::string replace;
  bool regex = false;
  bool ignoreCase = true;
  RenameScope scope = RenameScope::base;
  RenameCase caseStyle = RenameCase::lower;
  std::int64_t start = 1;
  std::int64_t step = 1;
  std::int64_t digits = 1;
  RenamePosition position = RenamePosition::suffix;
  std::string separator;
  std::string prefix;
  std::string suffix;
  bool trimSpaces = true;
  std::string stripCharacters;
  std::string dateFormat = "yyyy-MM-dd";
  RenameDateSource dateSource = RenameDateSource::modified;
  std::string templateText = "[N].[E]";

  // A fresh identifier and the defaults of the kind.
  explicit RenameRule(Kind kind = Kind::findReplace);

  static RenameRule findReplace(std::string find, std::string replace, bool regex, bool ignoreCase, RenameScope scope);
  static RenameRule changeCase(RenameCase style, RenameScope scope);
  static RenameRule counter(std::int64_t start, std::int64_t step, std::int64_t digits, RenamePosition position,
                            std::string separator);
  static RenameRule insert(std::string prefix, std::string suffix);
  static RenameRule trim(bool spaces, std::string strip, RenameScope scope);
  static RenameRule date(std::string format, RenameDateSource source, RenamePosition position, std::string separator);
  static RenameRule makeTemplate(std::string text, std::int64_t start, std::int64_t step, std::int64_t digits,
                                 std::string dateFormat);

  friend bool operator==(const RenameRule&, const RenameRule&) = default;
  std::size_t hash() const;
};

std::string_view rawValue(RenameRule::Kind kind);
std::string_view rawValue(RenameScope scope);
std::string_view rawValue(RenameCase style);
std::string_view rawValue(RenamePosition position);
std::string_view rawValue(RenameDateSource source);
std::string_view title(RenameRule::Kind kind);
std::string_view title(RenameScope scope);
std::string_view title(RenameCase style);
std::string_view title(RenamePosition position);
std::string_view title(RenameDateSource source);

template <>
std::optional<RenameRule::Kind> fromRaw<RenameRule::Kind>(std::string_view raw);
template <>
std::span<const RenameRule::Kind> allCases<RenameRule::Kind>();
template <>
std::optional<RenameScope> fromRaw<RenameScope>(std::string_view raw);
template <>
std::span<const RenameScope> allCases<RenameScope>();
template <>
std::optional<RenameCase> fromRaw<RenameCase>(std::string_view raw);
template <>
std::span<const RenameCase> allCases<RenameCase>();
template <>
std::optional<RenamePosition> fromRaw<RenamePosition>(std::string_view raw);
template <>
std::span<const RenamePosition> allCases<RenamePosition>();
template <>
std::optional<RenameDateSource> fromRaw<RenameDateSource>(std::string_view raw);
template <>
std::span<const RenameDateSource> allCases<RenameDateSource>();

// JSON: an object of all 21 fields under their names ("template" for `templateText`), always all
// written. Reading requires "kind" and starts from that kind's defaults with a fresh identifier;
// an absent or null key keeps the default, a value of the wrong form fails the rule.
void to_json(nlohmann::json& json, const RenameRule& rule);
void from_json(const nlohmann::json& json, RenameRule& rule);

}  // namespace sorvex

template <>
struct std::hash<sorvex::RenameRule> {
  std::size_t operator()(const sorvex::RenameRule& rule) const { return rule.hash(); }
};
