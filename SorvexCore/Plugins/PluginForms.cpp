/*
 * Turns a plugin's JSON description of a form into a FormModel, or into the first FieldError met,
 * which carries the place in the JSON. model() walks the "fields" list and hands each object to
 * field(), which settles the kind through kindNamed() and then adds choices, visibility condition
 * and default value. The small readers at the top treat a value of the wrong type like a missing
 * key, so many malformed optional entries fall back to a default instead of failing the form. No
 * state is kept between calls.
 */
#include "SorvexCore/Plugins/PluginForms.h"

#include <optional>
#include <set>

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex::PluginForms {
namespace {

using Node = nlohmann::json;
using Object = Node::object_t;

// The result points into `object` and is good only while that object lives unchanged. A key
// holding JSON null still gives a non-null pointer; only an absent key gives nullptr.
const Node* member(const Object& object, std::string_view key) {
  auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &found->second;
}

std::optional<std::string> stringMember(const Object& object, std::string_view key) {
  const Node* node = member(object, key);
  if (node == nullptr || !node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

// A JSON number, or a Boolean as 1 or 0.
std::optional<double> numberMember(const Object& object, std::string_view key) {
  const Node* node = member(object, key);
  if (node == nullptr) return std::nullopt;
  if (node->is_number()) return node->get<double>();
  if (node->is_boolean()) return node->get<bool>() ? 1.0 : 0.0;
  return std::nullopt;
}

// true or false, or the numbers 1 and 0.
std::optional<bool> boolMember(const Object& object, std::string_view key) {
  const Node* node = member(object, key);
  if (node == nullptr) return std::nullopt;
  if (node->is_boolean()) return node->get<bool>();
  if (node->is_number()) {
    double number = node->get<double>();
    if (number == 1) return true;
    if (number == 0) return false;
  }
  return std::nullopt;
}

const Node::array_t* listMember(const Object& object, std::string_view key) {
  const Node* node = member(object, key);
  return node != nullptr && node->is_array() ? node->get_ptr<const Node::array_t*>() : nullptr;
}

const Object* objectMember(const Object& object, std::string_view key) {
  const Node* node = member(object, key);
  return node != nullptr && node->is_object() ? node->get_ptr<const Object*>() : nullptr;
}

bool isCheckboxName(std::string_view name) {
  return name == "checkbox" || name == "bool" || name == "boolean" || name == "toggle";
}

// Matches lower-case names only, so field() lowercases first. A Popup comes back without choices,
// which field() then fills in and checks.
std::optional<FormField::Kind> kindNamed(std::string_view name, const Object& description) {
  if (name == "text" || name == "string") return FormField::Text{stringMember(description, "placeholder").value_or("")};
  if (name == "secret" || name == "password" || name == "securetext") return FormField::SecureText{};
  if (name == "multiline" || name == "multilinetext") return FormField::MultilineText{};
  if (name == "number" || name == "integer") {
    return FormField::Number{numberMember(description, "min"), numberMember(description, "max")};
  }
  if (name == "popup" || name == "choice" || name == "enum") return FormField::Popup{};
  if (isCheckboxName(name)) return FormField::Checkbox{};
  if (name == "path" || name == "file") return FormField::Path{boolMember(description, "directories").value_or(false)};
  // These names fix the flag at true and ignore "directories"; "path" with "directories": 1 gives
  // the same field.
  if (name == "folder" || name == "directory") return FormField::Path{true};
  if (name == "filelist" || name == "files") return FormField::FileList{};
  if (name == "date") return FormField::Date{};
  if (name == "permissions") return FormField::Permissions{};
  if (name == "note" || name == "label") return FormField::Note{boolMember(description, "emphasis").value_or(false)};
  if (name == "preview") return FormField::Preview{};
  return std::nullopt;
}

// Entries that are neither text nor an object with a text "value" are skipped: ["a", {"value":
// "b", "title": "B"}, 3] yields a/a and b/B. An empty result covers both a missing list and one
// with nothing usable.
std::vector<FormChoice> choices(const Object& description) {
  std::vector<FormChoice> result;
  const auto* list = listMember(description, "choices");
  if (list == nullptr) return result;
  for (const auto& entry : *list) {
    if (entry.is_string()) {
      auto text = entry.get<std::string>();
      result.emplace_back(text, text);
    } else if (entry.is_object()) {
      const auto& object = *entry.get_ptr<const Object*>();
      if (auto value = stringMember(object, "value")) {
        auto title = stringMember(object, "title");
        result.emplace_back(*value, title ? *title : *value);
      }
    }
  }
  return result;
}

std::optional<FormCondition> condition(const Object& description) {
  const auto* visibleWhen = objectMember(description, "visibleWhen");
  if (visibleWhen == nullptr) return std::nullopt;
  auto key = stringMember(*visibleWhen, "key");
  if (!key) return std::nullopt;
  FormCondition result{*key, {}};
  auto add = [&](const Node* entry) {
    // A missing "value" has no text and adds nothing.
    if (auto text = JSONValue::fromAny(entry).string()) result.values.push_back(std::move(*text));
  };
  // A "values" list wins over "value", even when it is empty; the condition then exists but holds
  // no values.
  if (const auto* values = listMember(*visibleWhen, "values")) {
    for (const auto& entry : *values) add(&entry);
  } else {
    add(member(*visibleWhen, "value"));
  }
  return result;
}

}  // namespace

std::expected<FormField, FieldError> field(const Object& description, std::string_view path) {
  const std::string at(path);
  // "type" is consulted only when "kind" is missing or not text. An empty "kind" is still text, so
  // it ends in the unknown-kind error rather than becoming "text".
  std::string kindName = stringMember(description, "kind").value_or(stringMember(description, "type").value_or("text"));
  kindName = unicode::lowercased(kindName);

  std::string key = stringMember(description, "key").value_or("");
  std::string label = stringMember(description, "label").value_or("");
  std::string help = stringMember(description, "help").value_or("");
  // A checkbox with only a label shows it as its help text: "label": "Verbose" ends as an empty
  // label and help "Verbose". When both are given, both stay as they are.
  if (isCheckboxName(kindName) && help.empty()) {
    help = std::move(label);
    label.clear();
  }

  auto kind = kindNamed(kindName, description);
  if (!kind) {
    return std::unexpected(FieldError{
        at + ".kind", "unknown field kind \"" + kindName +
                          "\"; use text, secret, multiline, number, popup, checkbox, path, folder, date, note or preview"});
  }
  if (auto* popup = std::get_if<FormField::Popup>(&*kind)) {
    popup->choices = choices(description);
    if (popup->choices.empty()) {
      return std::unexpected(
          FieldError{at + ".choices", R"(a popup needs choices: ["a", "b"] or [{"value", "title"}])"});
    }
  }
  const bool isNote = std::holds_alternative<FormField::Note>(*kind);
  // Checked after the kind and the choices, so a popup lacking both choices and key reports
  // ".choices" first.
  if (!isNote && key.empty()) return std::unexpected(FieldError{at + ".key", "is required"});

  std::optional<JSONValue> defaultValue;
  // An explicit null still sets a default, made from that null; only an absent key leaves it
  // empty.
  if (const Node* value = member(description, "default")) defaultValue = JSONValue::fromAny(value);
  // The path makes the key differ for each position: a note at fields[2] gets "_note_fields[2]".
  if (isNote && key.empty()) key = "_note_" + at;

  return FormField(std::move(key), std::move(label), std::move(*kind), std::move(help), condition(description),
                   std::move(defaultValue));
}

std::expected<FormModel, FieldError> model(const Object& description, std::string_view defaultTitle,
                                           std::vector<std::string> buttons) {
  const auto* list = listMember(description, "fields");
  if (list == nullptr) return std::unexpected(FieldError{"fields", "is required: a list of fields"});

  std::vector<FormField> fields;
  fields.reserve(list->size());
  std::set<std::string, std::less<>> valueKeys;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string place = "fields[" + std::to_string(i) + "]";
    const Node& entry = (*list)[i];
    if (!entry.is_object()) return std::unexpected(FieldError{place, "must be an object"});
    auto read = field(*entry.get_ptr<const Object*>(), place);
    if (!read) return std::unexpected(std::move(read.error()));
    // Only fields that hold a value compete for keys. Comparing in NFC makes a precomposed "é" and
    // "e" plus a combining accent the same key, while the field keeps its own spelling.
    if (read->hasValue() && !valueKeys.insert(unicode::nfc(read->key)).second) {
      return std::unexpected(FieldError{place + ".key", "\"" + read->key + "\" is used twice"});
    }
    fields.push_back(std::move(*read));
  }

  if (const auto* given = listMember(description, "buttons"); given != nullptr && !given->empty()) {
    std::vector<std::string> texts;
    for (const auto& entry : *given) {
      if (!entry.is_string()) {
        // One entry that is not text discards the whole list, so ["OK", 5] leaves the caller's
        // buttons in place, as an empty list does.
        texts.clear();
        break;
      }
      texts.push_back(entry.get<std::string>());
    }
    if (!texts.empty()) buttons = std::move(texts);
  }
  std::string title = stringMember(description, "title").value_or(std::string(defaultTitle));
  return FormModel(std::move(title), stringMember(description, "helpTopic"), std::move(fields), std::move(buttons));
}

}  // namespace sorvex::PluginForms
