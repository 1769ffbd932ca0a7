/*
 * Implements the hashes, the default values and the JSON form of the form types. The variant index
 * of FormField::Kind ties the parts together: the order of the variant, of kKindNames and of the
 * cases in readPayload() must agree, or a kind is read back as another one. Writing a model
 * descends through the to_json overloads of its fields, kinds, conditions and choices; reading
 * takes the same way back through from_json and the decoding helpers, which report bad input by
 * failing the whole read.
 */
#include "SorvexCore/Plugins/FormModel.h"

#include <array>
#include <functional>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/HashCombine.h"
#include "SorvexCore/Foundation/ValueCondition.h"

namespace sorvex {
namespace {

using Node = nlohmann::json;

// The names are part of the stored form, so renaming one makes stored forms with the old name
// unreadable. One name too many does not compile, but one too few leaves a null pointer at the
// end, which the name comparison in from_json cannot take.
constexpr std::array<const char*, std::variant_size_v<FormField::Kind>> kKindNames = {
    "text", "secureText", "multilineText", "number", "popup", "checkbox",
    "path", "fileList",   "date",          "permissions", "note", "preview"};

// For the form types this reaches their hash() members through the std::hash specialisations at
// the end of FormModel.h.
template <class T>
void combineValue(std::size_t& seed, const T& value) {
  hashCombine(seed, std::hash<T>{}(value));
}

template <class T>
void combineOptional(std::size_t& seed, const std::optional<T>& value) {
  // The presence flag keeps neighbouring optionals apart: a Number with only min 5 mixes 1,
  // hash(5), 0, and one with only max 5 mixes 0, 1, hash(5).
  hashCombine(seed, value ? 1 : 0);
  if (value) combineValue(seed, *value);
}

template <class T>
void combineList(std::size_t& seed, const std::vector<T>& list) {
  // The length goes in first, so that the end of one list and the start of the next, as in
  // FormModel::hash(), stay distinct.
  hashCombine(seed, list.size());
  for (const auto& element : list) combineValue(seed, element);
}

// A number member of a payload, strictly a JSON number; absent or null gives none.
std::optional<double> optionalNumber(const Node::object_t& object, std::string_view key) {
  const Node* found = decoding::member(object, key);
  if (found == nullptr || found->is_null()) return std::nullopt;
  return decoding::at(std::string(key), [&] {
    // Integers pass as well, so 5 reads as 5.0; "5" and true are mismatches.
    if (!found->is_number()) decoding::typeMismatch("Double", *found);
    return found->get<double>();
  });
}

// Reads the content of the kind at `position`, which from_json has already matched against
// kKindNames. The payload goes through decoding::object for every kind, so one without content is
// still stored with an object, as in {"checkbox": {}}.
FormField::Kind readPayload(std::size_t position, const Node& payloadNode) {
  const auto& payload = decoding::object(payloadNode, kKindNames[position]);
  switch (position) {
    case 0: return FormField::Text{decoding::required<std::string>(payload, "placeholder")};
    case 1: return FormField::SecureText{};
    case 2: return FormField::MultilineText{};
    case 3: return FormField::Number{optionalNumber(payload, "min"), optionalNumber(payload, "max")};
    // "_0" is the name to_json writes the choices under; the two must change together.
    case 4: return FormField::Popup{decoding::required<std::vector<FormChoice>>(payload, "_0")};
    case 5: return FormField::Checkbox{};
    case 6: return FormField::Path{decoding::required<bool>(payload, "directories")};
    case 7: return FormField::FileList{};
    case 8: return FormField::Date{};
    case 9: return FormField::Permissions{};
    case 10: return FormField::Note{decoding::required<bool>(payload, "emphasis")};
    // Position 11, the last one, lands here. A kind appended to the variant needs its own case
    // before this.
    default: return FormField::Preview{};
  }
}

}  // namespace

const char* FormField::kindName(std::size_t position) {
  return position < kKindNames.size() ? kKindNames[position] : "";
}

// MARK: - Behaviour

bool FormCondition::isSatisfied(const FormValues& current) const {
  return valueConditionHolds(current, key, values);
}

FormValues FormModel::defaults() const {
  FormValues result;
  for (const auto& field : fields) {
    // A field without a default adds no key, so its absence can be told from an empty default.
    if (field.defaultValue) result.insert_or_assign(field.key, *field.defaultValue);
  }
  return result;
}

// MARK: - Hashing

std::size_t FormChoice::hash() const {
  std::size_t seed = 0;
  combineValue(seed, value);
  combineValue(seed, title);
  return seed;
}

std::size_t FormCondition::hash() const {
  std::size_t seed = 0;
  combineValue(seed, key);
  combineList(seed, values);
  return seed;
}

std::size_t FormField::hash() const {
  std::size_t seed = 0;
  combineValue(seed, key);
  combineValue(seed, label);
  // The index alone tells apart kinds without content, such as Checkbox and Date.
  hashCombine(seed, kind.index());
  std::visit(
      [&](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        // Kinds with no branch here have no members. One that gains a member needs a branch, or
        // values that differ only in it share a hash although operator== tells them apart.
        if constexpr (std::is_same_v<T, Text>) {
          combineValue(seed, payload.placeholder);
        } else if constexpr (std::is_same_v<T, Number>) {
          combineOptional(seed, payload.min);
          combineOptional(seed, payload.max);
        } else if constexpr (std::is_same_v<T, Popup>) {
          combineList(seed, payload.choices);
        } else if constexpr (std::is_same_v<T, Path>) {
          combineValue(seed, payload.directories);
        } else if constexpr (std::is_same_v<T, Note>) {
          combineValue(seed, payload.emphasis);
        }
      },
      kind);
  combineValue(seed, help);
  combineOptional(seed, visibleWhen);
  combineOptional(seed, defaultValue);
  return seed;
}

std::size_t FormModel::hash() const {
  std::size_t seed = 0;
  combineValue(seed, title);
  combineOptional(seed, helpTopic);
  combineList(seed, fields);
  combineList(seed, buttons);
  return seed;
}

// MARK: - JSON

void to_json(Node& node, const FormChoice& choice) { node = Node{{"value", choice.value}, {"title", choice.title}}; }

void from_json(const Node& node, FormChoice& choice) {
  const auto& object = decoding::object(node, "FormChoice");
  choice.value = decoding::required<std::string>(object, "value");
  choice.title = decoding::required<std::string>(object, "title");
}

void to_json(Node& node, const FormCondition& condition) {
  // Each inner list is a pair that starts with a string, which is how nlohmann::json knows to
  // build an object and not an array.
  node = Node{{"key", condition.key}, {"values", condition.values}};
}

void from_json(const Node& node, FormCondition& condition) {
  const auto& object = decoding::object(node, "FormCondition");
  condition.key = decoding::required<std::string>(object, "key");
  condition.values = decoding::required<std::vector<std::string>>(object, "values");
}

// Writes an object with one member named after the kind, such as {"number": {"min": 1.0}}. A kind
// without members gets an empty object, which readPayload() expects.
void to_json(Node& node, const FormField::Kind& kind) {
  Node payload = Node::object();
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, FormField::Text>) {
          payload["placeholder"] = value.placeholder;
        } else if constexpr (std::is_same_v<T, FormField::Number>) {
          // An absent bound is left out, not written as null; optionalNumber() reads both as none.
          if (value.min) payload["min"] = *value.min;
          if (value.max) payload["max"] = *value.max;
        } else if constexpr (std::is_same_v<T, FormField::Popup>) {
          payload["_0"] = value.choices;
        } else if constexpr (std::is_same_v<T, FormField::Path>) {
          payload["directories"] = value.directories;
        } else if constexpr (std::is_same_v<T, FormField::Note>) {
          payload["emphasis"] = value.emphasis;
        }
      },
      kind);
  node = Node::object();
  node[kKindNames[kind.index()]] = std::move(payload);
}

void from_json(const Node& node, FormField::Kind& kind) {
  const auto& object = decoding::object(node, "Kind");
  // Only members named exactly after a case count; exactly one must be there.
  std::optional<std::size_t> position;
  const Node* payload = nullptr;
  int counted = 0;
  // The whole object is scanned before anything is decided: {"date": {}, "x": 1} counts one kind
  // and is read as a date, while {} counts none and {"date": {}, "note": {}} counts two, and both
  // fail.
  for (const auto& [name, value] : object) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
      if (name == kKindNames[i]) {
        ++counted;
        position = i;
        // Points into `node`, which outlives the read below, so the payload is not copied.
        payload = &value;
      }
    }
  }
  // Past this check `position` and `payload` are both set, since they are assigned together with
  // the count.
  if (counted != 1) decoding::fail(DecodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
  kind = decoding::at(std::string(kKindNames[*position]), [&] { return readPayload(*position, *payload); });
}

void to_json(Node& node, const FormField& field) {
  node = Node{{"key", field.key}, {"label", field.label}, {"kind", field.kind}, {"help", field.help}};
  if (field.visibleWhen) node["visibleWhen"] = *field.visibleWhen;
  if (field.defaultValue) node["defaultValue"] = field.defaultValue->any();
}

void from_json(const Node& node, FormField& field) {
  const auto& object = decoding::object(node, "FormField");
  // Filled aside and moved over at the end, so a failure halfway leaves `field` as it was.
  FormField result;
  result.key = decoding::required<std::string>(object, "key");
  result.label = decoding::required<std::string>(object, "label");
  result.kind = decoding::required<FormField::Kind>(object, "kind");
  result.help = decoding::required<std::string>(object, "help");
  result.visibleWhen = decoding::optional<FormCondition>(object, "visibleWhen");
  result.defaultValue = decoding::optional<JSONValue>(object, "defaultValue");
  field = std::move(result);
}

void to_json(Node& node, const FormModel& model) {
  // Empty lists are written as [], because the reader requires both members; a form without
  // buttons still has "buttons".
  node = Node{{"title", model.title}, {"fields", model.fields}, {"buttons", model.buttons}};
  if (model.helpTopic) node["helpTopic"] = *model.helpTopic;
}

void from_json(const Node& node, FormModel& model) {
  const auto& object = decoding::object(node, "FormModel");
  // Built aside for the same reason as in FormField: `model` changes only once everything has been
  // read.
  FormModel result;
  result.title = decoding::required<std::string>(object, "title");
  result.helpTopic = decoding::optional<std::string>(object, "helpTopic");
  result.fields = decoding::required<std::vector<FormField>>(object, "fields");
  result.buttons = decoding::required<std::vector<std::string>>(object, "buttons");
  model = std::move(result);
}

}  // namespace sorvex
