#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "SorvexCore/Foundation/JSONValue.h"

// Declarative forms: the one vocabulary for every dialog and settings page that the core asks the
// hosting application to show. Plain values; the application renders them and hands back the
// entered values keyed by field.
namespace sorvex {

// Values entered into a form, keyed by field key.
using FormValues = JSONValue::Object;

struct FormChoice {
  std::string value;  // what is stored when the choice is picked
  std::string title;  // what the menu shows

  FormChoice() = default;
  FormChoice(std::string value, std::string title) : value(std::move(value)), title(std::move(title)) {}

  friend bool operator==(const FormChoice&, const FormChoice&) = default;
  std::size_t hash() const;
};

// A field is shown only while the `string` view of the value under `key` ("" when missing or
// without one) is one of `values`.
struct FormCondition {
  std::string key;
  std::vector<std::string> values;

  bool isSatisfied(const FormValues& values) const;

  friend bool operator==(const FormCondition&, const FormCondition&) = default;
  std::size_t hash() const;
};

struct FormField {
  // The kinds, in their fixed order: the variant index is the kind's position.
  struct Text {
    std::string placeholder;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct SecureText {
    friend bool operator==(const SecureText&, const SecureText&) = default;
  };
  struct MultilineText {
    friend bool operator==(const MultilineText&, const MultilineText&) = default;
  };
  struct Number {
    std::optional<double> min;
    std::optional<double> max;
    friend bool operator==(const Number&, const Number&) = default;
  };
  struct Popup {
    std::vector<FormChoice> choices;
    friend bool operator==(const Popup&, const Popup&) = default;
  };
  struct Checkbox {
    friend bool operator==(const Checkbox&, const Checkbox&) = default;
  };
  struct Path {
    bool directories = false;
    friend bool operator==(const Path&, const Path&) = default;
  };
  struct FileList {
    friend bool operator==(const FileList&, const FileList&) = default;
  };
  struct Date {
    friend bool operator==(const Date&, const Date&) = default;
  };
  struct Permissions {
    friend bool operator==(const Permissions&, const Permissions&) = default;
  };
  struct Note {
    bool emphasis = false;
    friend bool operator==(const Note&, const Note&) = default;
  };
  struct Preview {
    friend bool operator==(const Preview&, const Preview&) = default;
  };
  using Kind = std::variant<Text, SecureText, MultilineText, Number, Popup, Checkbox, Path, FileList, Date,
                            Permissions, Note, Preview>;
  // The JSON member name of a kind ("text", "secureText", ...), by position.
  static const char* kindName(std::size_t position);

  std::string key;
  std::string label;
  Kind kind;
  std::string help;
  std::optional<FormCondition> visibleWhen;
  std::optional<JSONValue> defaultValue;

  FormField() = default;
  FormField(std::string key, std::string label, Kind kind, std::string help = {},
            std::optional<FormCondition> visibleWhen = std::nullopt, std::optional<JSONValue> defaultValue = std::nullopt)
      : key(std::move(key)),
        label(std::move(label)),
        kind(std::move(kind)),
        help(std::move(help)),
        visibleWhen(std::move(visibleWhen)),
        defaultValue(std::move(defaultValue)) {}

  // A note shows text and holds no value; every other kind does.
  bool hasValue() const { return !std::holds_alternative<Note>(kind); }
  bool isVisible(const FormValues& values) const { return !visibleWhen || visibleWhen->isSatisfied(values); }

  friend bool operator==(const FormField&, const FormField&) = default;
  std::size_t hash() const;
};

struct FormModel {
  std::string title;
  std::optional<std::string> helpTopic;
  std::vector<FormField> fields;
  std::vector<std::string> buttons;

  FormModel() = default;
  FormModel(std::string title, std::optional<std::string> helpTopic, std::vector<FormField> fields,
            std::vector<std::string> buttons)
      : title(std::move(title)), helpTopic(std::move(helpTopic)), fields(std::move(fields)), buttons(std::move(buttons)) {}

  // The default of every field that has one, by key; with duplicate keys the last field wins.
  FormValues defaults() const;

  friend bool operator==(const FormModel&, const FormModel&) = default;
  std::size_t hash() const;
};

// The stored JSON form. Reading ignores unknown members and fails as a whole (a DecodingFailure,
// see DecodingError.h) on a missing, null or mistyped required member or a mistyped optional one.
void to_json(nlohmann::json& node, const FormChoice& choice);
void from_json(const nlohmann::json& node, FormChoice& choice);
void to_json(nlohmann::json& node, const FormCondition& condition);
void from_json(const nlohmann::json& node, FormCondition& condition);
void to_json(nlohmann::json& node, const FormField::Kind& kind);
void from_json(const nlohmann::json& node, FormField::Kind& kind);
void to_json(nlohmann::json& node, const FormField& field);
void from_json(const nlohmann::json& node, FormField& field);
void to_json(nlohmann::json& node, const FormModel& model);
void from_json(const nlohmann::json& node, FormModel& model);

}  // namespace sorvex

template <>
struct std::hash<sorvex::FormChoice> {
  std::size_t operator()(const sorvex::FormChoice& value) const { return value.hash(); }
};
template <>
struct std::hash<sorvex::FormCondition> {
  std::size_t operator()(const sorvex::FormCondition& value) const { return value.hash(); }
};
template <>
struct std::hash<sorvex::FormField> {
  std::size_t operator()(const sorvex::FormField& value) const { return value.hash(); }
};
template <>
struct std::hash<sorvex::FormModel> {
  std::size_t operator()(const sorvex::FormModel& value) const { return value.hash(); }
};
