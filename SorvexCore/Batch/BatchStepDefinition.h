#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "SorvexCore/Batch/BatchStep.h"
#include "SorvexCore/Foundation/JSONValue.h"

namespace sorvex {

// A step's parameter values by key.
using BatchParams = JSONValue::Object;

// One parameter field of a step kind, as a dialog shows it.
struct BatchField {
  struct Choice {
    std::string value;  // what is stored in the parameters
    std::string title;  // what the user sees
    Choice(std::string value, std::string title) : value(std::move(value)), title(std::move(title)) {}
    friend bool operator==(const Choice&, const Choice&) = default;
    std::size_t hash() const;
  };

  // What sort of value the field edits; the variant index is the case's position.
  struct Kind {
    struct Text {
      std::string placeholder;
    };
    struct Number {
      std::optional<double> min;
      std::optional<double> max;
    };
    struct Choices {
      std::vector<Choice> choices;
    };
    struct Toggle {};
    struct Permissions {};
    struct Date {};
    struct Path {};
    using Value = std::variant<Text, Number, Choices, Toggle, Permissions, Date, Path>;

    static Kind text(std::string placeholder = {}) { return {Text{std::move(placeholder)}}; }
    static Kind number(std::optional<double> min = std::nullopt, std::optional<double> max = std::nullopt) {
      return {Number{min, max}};
    }
    static Kind choice(std::vector<Choice> choices) { return {Choices{std::move(choices)}}; }
    static Kind toggle() { return {Toggle{}}; }
    static Kind permissions() { return {Permissions{}}; }
    static Kind date() { return {Date{}}; }
    static Kind path() { return {Path{}}; }

    Value value;
  };

  // Shown only while the parameter `key` reads as one of `values`.
  struct Condition {
    std::string key;
    std::vector<std::string> values;
  };

  std::string key;
  std::string label;
  Kind kind;
  std::string help;
  std::optional<Condition> visibleWhen;

  BatchField(std::string key, std::string label, Kind kind, std::string help = {},
             std::optional<Condition> visibleWhen = std::nullopt)
      : key(std::move(key)),
        label(std::move(label)),
        kind(std::move(kind)),
        help(std::move(help)),
        visibleWhen(std::move(visibleWhen)) {}

  bool isVisible(const BatchParams& params) const;
};

// One registered step kind. Copies share the factory.
struct BatchStepDefinition {
  using Factory = std::function<std::unique_ptr<BatchStep>(const BatchParams& params)>;

  std::string kind;
  std::string title;
  std::string help;
  std::vector<BatchField> fields;
  BatchParams defaults;
  bool isReversible = true;
  bool needsConfirmation = false;  // carried for the host, which asks before running
  Factory make;
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::BatchField::Choice> {
  std::size_t operator()(const sorvex::BatchField::Choice& value) const { return value.hash(); }
};
