/*
 * Gives rename rules their text and JSON forms. Five constant tables pair every enum value with
 * its stored spelling and its display title, and rawValue, title, fromRaw and allCases are thin
 * lookups into them, so writing and reading use the same row. The factories and from_json both
 * start from the kind constructor, which sets the defaults that depend on the kind, and then
 * overwrite single fields. hash, to_json and from_json each list the fields by hand, so a new
 * field has to be added to all three, while equality picks it up by itself.
 */
#include "SorvexCore/BatchSteps/RenameRule.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/HashCombine.h"

namespace sorvex {

namespace {

// One table row. raw goes into saved JSON and into hashes, so changing it makes rules stored with
// the old spelling fail to read; title is display text and takes no part in decoding.
template <class E>
struct Names {
  E value;
  std::string_view raw;
  std::string_view title;
};

// Rows must stand in the order the enum declares its values, because entry() uses the numeric
// value as the index: counter is the third enumerator, value 2, and so kKinds[2]. allCases hands
// the values out in this order too.
constexpr std::array<Names<RenameRule::Kind>, 7> kKinds{{
    {RenameRule::Kind::findReplace, "findReplace", "Find & Replace"},
    {RenameRule::Kind::changeCase, "changeCase", "Change Case"},
    {RenameRule::Kind::counter, "counter", "Counter"},
    {RenameRule::Kind::insert, "insert", "Prefix / Suffix"},
    {RenameRule::Kind::trim, "trim", "Trim / Strip"},
    {RenameRule::Kind::date, "date", "Date"},
    {RenameRule::Kind::template_, "template", "Template"},
}};
// The title "Name" belongs to base, while the raw value "name" belongs to the scope titled "Whole
// name", so the two columns must not be mixed up.
constexpr std::array<Names<RenameScope>, 3> kScopes{{
    {RenameScope::name, "name", "Whole name"},
    {RenameScope::base, "base", "Name"},
    {RenameScope::ext, "ext", "Extension"},
}};
constexpr std::array<Names<RenameCase>, 4> kCases{{
    {RenameCase::upper, "upper", "UPPER CASE"},
    {RenameCase::lower, "lower", "lower case"},
    {RenameCase::title, "title", "Title Case"},
    {RenameCase::sentence, "sentence", "Sentence case"},
}};
constexpr std::array<Names<RenamePosition>, 3> kPositions{{
    {RenamePosition::prefix, "prefix", "Before name"},
    {RenamePosition::suffix, "suffix", "After name"},
    {RenamePosition::replace, "replace", "Replace name"},
}};
constexpr std::array<Names<RenameDateSource>, 2> kSources{{
    {RenameDateSource::modified, "modified", "Modified"},
    {RenameDateSource::exif, "exif", "EXIF taken"},
}};

// Indexes directly instead of searching, without a bounds check: the value must be a declared
// enumerator and the table must have a row for each one.
template <class E, std::size_t N>
const Names<E>& entry(const std::array<Names<E>, N>& table, E value) {
  return table[static_cast<std::size_t>(value)];
}

// Linear search by exact, case-sensitive spelling: "upper" finds RenameCase::upper, while "Upper"
// or an empty text gives nullopt. Titles are not accepted.
template <class E, std::size_t N>
std::optional<E> lookUp(const std::array<Names<E>, N>& table, std::string_view raw) {
  for (const auto& names : table) {
    if (names.raw == raw) return names.value;
  }
  return std::nullopt;
}

// Copies the value column into a static array on the first call, so the returned span stays valid
// after the call. There is one such array per enum type and table size, filled from the first
// table passed in; this holds as long as each enum has a single table.
template <class E, std::size_t N>
std::span<const E> casesOf(const std::array<Names<E>, N>& table) {
  static const auto cases = [&] {
    std::array<E, N> values{};
    for (std::size_t i = 0; i < N; ++i) values[i] = table[i].value;
    return values;
  }();
  return cases;
}

// Reads a string and maps it through the enum's table; type only names the enum in the error. The
// dereference at the end relies on invalidRawValue not returning.
template <class E>
E readEnum(const nlohmann::json& node, std::string_view type) {
  auto text = decoding::value<std::string>(node);
  auto value = fromRaw<E>(text);
  if (!value) decoding::invalidRawValue(type, text);
  return *value;
}

// Overwrites the field only when a value was decoded, so the default set by the constructor
// survives otherwise.
template <class T>
void readInto(const nlohmann::json::object_t& object, std::string_view key, T& field) {
  if (auto value = decoding::optional<T>(object, key)) field = std::move(*value);
}

// The enum counterpart of readInto. It tests for absent and null itself, since readEnum expects a
// string, and runs the read through decoding::at with the key so that a failure can be tied to it.
template <class E>
void readEnumInto(const nlohmann::json::object_t& object, std::string_view key, std::string_view type, E& field) {
  const auto* found = decoding::member(object, key);
  if (found == nullptr || found->is_null()) return;
  field = decoding::at(std::string(key), [&] { return readEnum<E>(*found, type); });
}

}  // namespace

std::string_view rawValue(RenameRule::Kind kind) { return entry(kKinds, kind).raw; }
std::string_view rawValue(RenameScope scope) { return entry(kScopes, scope).raw; }
std::string_view rawValue(RenameCase style) { return entry(kCases, style).raw; }
std::string_view rawValue(RenamePosition position) { return entry(kPositions, position).raw; }
std::string_view rawValue(RenameDateSource source) { return entry(kSources, source).raw; }
std::string_view title(RenameRule::Kind kind) { return entry(kKinds, kind).title; }
std::string_view title(RenameScope scope) { return entry(kScopes, scope).title; }
std::string_view title(RenameCase style) { return entry(kCases, style).title; }
std::string_view title(RenamePosition position) { return entry(kPositions, position).title; }
std::string_view title(RenameDateSource source) { return entry(kSources, source).title; }

// These specializations are declared in the header, which is what lets readEnum above call fromRaw
// before the definitions appear. A new enum needs its own table, declarations and pair of
// definitions.
template <>
std::optional<RenameRule::Kind> fromRaw<RenameRule::Kind>(std::string_view raw) { return lookUp(kKinds, raw); }
template <>
std::span<const RenameRule::Kind> allCases<RenameRule::Kind>() { return casesOf(kKinds); }
template <>
std::optional<RenameScope> fromRaw<RenameScope>(std::string_view raw) { return lookUp(kScopes, raw); }
template <>
std::span<const RenameScope> allCases<RenameScope>() { return casesOf(kScopes); }
template <>
std::optional<RenameCase> fromRaw<RenameCase>(std::string_view raw) { return lookUp(kCases, raw); }
template <>
std::span<const RenameCase> allCases<RenameCase>() { return casesOf(kCases); }
template <>
std::optional<RenamePosition> fromRaw<RenamePosition>(std::string_view raw) { return lookUp(kPositions, raw); }
template <>
std::span<const RenamePosition> allCases<RenamePosition>() { return casesOf(kPositions); }
template <>
std::optional<RenameDateSource> fromRaw<RenameDateSource>(std::string_view raw) { return lookUp(kSources, raw); }
template <>
std::span<const RenameDateSource> allCases<RenameDateSource>() { return casesOf(kSources); }

// Replaces the header's initial values where the kind calls for others. A counter gets digits 3
// and separator "_", a date gets digits 1 and "_", a template gets digits 3 and no separator, and
// changeCase alone starts on the whole name. from_json relies on these values for keys the JSON
// lacks, so changing one also changes how older, incomplete rules read.
RenameRule::RenameRule(Kind kind) : id(UUID::random()), kind(kind) {
  scope = kind == Kind::changeCase ? RenameScope::name : RenameScope::base;
  digits = kind == Kind::counter || kind == Kind::template_ ? 3 : 1;
  separator = kind == Kind::counter || kind == Kind::date ? "_" : "";
}

// Every factory call makes a new random id, and equality includes the id, so two rules built from
// the same arguments do not compare equal; copies of one rule do.
RenameRule RenameRule::findReplace(std::string find, std::string replace, bool regex, bool ignoreCase,
                                   RenameScope scope) {
  RenameRule rule(Kind::findReplace);
  rule.find = std::move(find);
  rule.replace = std::move(replace);
  rule.regex = regex;
  rule.ignoreCase = ignoreCase;
  rule.scope = scope;
  return rule;
}

RenameRule RenameRule::changeCase(RenameCase style, RenameScope scope) {
  RenameRule rule(Kind::changeCase);
  rule.caseStyle = style;
  rule.scope = scope;
  return rule;
}

// The arguments replace the constructor's 3 digits and "_" separator, so callers pass the width
// they want. The scope stays base.
RenameRule RenameRule::counter(std::int64_t start, std::int64_t step, std::int64_t digits, RenamePosition position,
                               std::string separator) {
  RenameRule rule(Kind::counter);
  rule.start = start;
  rule.step = step;
  rule.digits = digits;
  rule.position = position;
  rule.separator = std::move(separator);
  return rule;
}

// Takes no scope, position or separator; these keep the constructor's values of base, suffix and
// an empty string.
RenameRule RenameRule::insert(std::string prefix, std::string suffix) {
  RenameRule rule(Kind::insert);
  rule.prefix = std::move(prefix);
  rule.suffix = std::move(suffix);
  return rule;
}

RenameRule RenameRule::trim(bool spaces, std::string strip, RenameScope scope) {
  RenameRule rule(Kind::trim);
  rule.trimSpaces = spaces;
  rule.stripCharacters = std::move(strip);
  rule.scope = scope;
  return rule;
}

// Both the separator and the position come from the caller, while the scope stays base.
RenameRule RenameRule::date(std::string format, RenameDateSource source, RenamePosition position,
                            std::string separator) {
  RenameRule rule(Kind::date);
  rule.dateFormat = std::move(format);
  rule.dateSource = source;
  rule.position = position;
  rule.separator = std::move(separator);
  return rule;
}

// Named differently from the other factories because template is a reserved word in C++, as with
// the enumerator template_. Position and separator keep their defaults.
RenameRule RenameRule::makeTemplate(std::string text, std::int64_t start, std::int64_t step, std::int64_t digits,
                                    std::string dateFormat) {
  RenameRule rule(Kind::template_);
  rule.templateText = std::move(text);
  rule.start = start;
  rule.step = step;
  rule.digits = digits;
  rule.dateFormat = std::move(dateFormat);
  return rule;
}

// Folds in the same fields that equality compares, the id included, so equal rules hash equally.
// Enums enter through their raw spelling rather than their number. Leaving a field out would only
// cause more collisions, but adding something equality ignores would break hashed containers.
std::size_t RenameRule::hash() const {
  std::hash<std::string_view> text;
  std::size_t seed = id.hash();
  for (std::size_t value :
       {text(rawValue(kind)), std::size_t(enabled), text(find), text(replace), std::size_t(regex),
        std::size_t(ignoreCase), text(rawValue(scope)), text(rawValue(caseStyle)), std::hash<std::int64_t>{}(start),
        std::hash<std::int64_t>{}(step), std::hash<std::int64_t>{}(digits), text(rawValue(position)), text(separator),
        text(prefix), text(suffix), std::size_t(trimSpaces), text(stripCharacters), text(dateFormat),
        text(rawValue(dateSource)), text(templateText)}) {
    hashCombine(seed, value);
  }
  return seed;
}

void to_json(nlohmann::json& json, const RenameRule& rule) {
  // Drops whatever the target held before, so no foreign keys survive.
  json = nlohmann::json::object();
  json["id"] = rule.id.uuidString();
  json["kind"] = rawValue(rule.kind);
  json["enabled"] = rule.enabled;
  json["find"] = rule.find;
  json["replace"] = rule.replace;
  json["regex"] = rule.regex;
  json["ignoreCase"] = rule.ignoreCase;
  json["scope"] = rawValue(rule.scope);
  json["caseStyle"] = rawValue(rule.caseStyle);
  json["start"] = rule.start;
  json["step"] = rule.step;
  json["digits"] = rule.digits;
  json["position"] = rawValue(rule.position);
  json["separator"] = rule.separator;
  json["prefix"] = rule.prefix;
  json["suffix"] = rule.suffix;
  json["trimSpaces"] = rule.trimSpaces;
  json["stripCharacters"] = rule.stripCharacters;
  json["dateFormat"] = rule.dateFormat;
  json["dateSource"] = rawValue(rule.dateSource);
  // The key differs from the field name and has to match the one from_json reads.
  json["template"] = rule.templateText;
}

// Decodes into a local rule and assigns it in the last statement, so a failure part-way leaves the
// caller's rule as it was.
void from_json(const nlohmann::json& json, RenameRule& rule) {
  const auto& object = decoding::object(json, "RenameRule");
  // The kind has to be read first because it selects the defaults: {"kind":"counter"} yields
  // digits 3 and separator "_", {"kind":"trim"} yields 1 and "". A missing kind and a null kind
  // are reported as different errors.
  const auto* kindNode = decoding::member(object, "kind");
  if (kindNode == nullptr) decoding::keyNotFound("kind");
  auto kind = decoding::at(std::string("kind"), [&] {
    if (kindNode->is_null()) decoding::fail(DecodingError::Kind::valueNotFound, "Expected a value but found null instead.");
    return readEnum<RenameRule::Kind>(*kindNode, "RenameRule.Kind");
  });
  RenameRule read(kind);
  // Without an id the random one from the constructor stays, so reading the same JSON twice gives
  // unequal rules. An id that is present but malformed fails the read instead of being replaced.
  if (auto text = decoding::optional<std::string>(object, "id")) {
    read.id = decoding::at(std::string("id"), [&] {
      auto parsed = UUID::parse(*text);
      if (!parsed) decoding::fail(DecodingError::Kind::dataCorrupted, "Attempted to decode UUID from invalid UUID string.");
      return *parsed;
    });
  }
  readInto(object, "enabled", read.enabled);
  readInto(object, "find", read.find);
  readInto(object, "replace", read.replace);
  readInto(object, "regex", read.regex);
  readInto(object, "ignoreCase", read.ignoreCase);
  readEnumInto(object, "scope", "RenameScope", read.scope);
  readEnumInto(object, "caseStyle", "RenameCase", read.caseStyle);
  readInto(object, "start", read.start);
  readInto(object, "step", read.step);
  readInto(object, "digits", read.digits);
  readEnumInto(object, "position", "RenamePosition", read.position);
  readInto(object, "separator", read.separator);
  readInto(object, "prefix", read.prefix);
  readInto(object, "suffix", read.suffix);
  readInto(object, "trimSpaces", read.trimSpaces);
  readInto(object, "stripCharacters", read.stripCharacters);
  readInto(object, "dateFormat", read.dateFormat);
  readEnumInto(object, "dateSource", "RenameDateSource", read.dateSource);
  readInto(object, "template", read.templateText);
  rule = std::move(read);
}

}  // namespace sorvex
