/*
 * Converts batch step definitions into the form vocabulary of FormModel.h. form() walks a
 * definition's fields in order, formField() carries over each one with its visibility condition,
 * and formKind() picks the matching form kind. Defaults are joined in form() alone, because they
 * sit in the definition's own map, keyed by field, and not in the field.
 */
#include "SorvexCore/Plugins/BatchStepForms.h"

#include <type_traits>

namespace sorvex {

namespace {

FormField::Kind formKind(const BatchField::Kind& kind) {
  return std::visit(
      [](const auto& value) -> FormField::Kind {
        using Case = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Case, BatchField::Kind::Text>) {
          return FormField::Text{value.placeholder};
        } else if constexpr (std::is_same_v<Case, BatchField::Kind::Number>) {
          return FormField::Number{value.min, value.max};
        } else if constexpr (std::is_same_v<Case, BatchField::Kind::Choices>) {
          FormField::Popup popup;
          // Value first, then title: both are strings, so a swap would still compile.
          for (const auto& choice : value.choices) popup.choices.emplace_back(choice.value, choice.title);
          return popup;
        } else if constexpr (std::is_same_v<Case, BatchField::Kind::Toggle>) {
          return FormField::Checkbox{};
        } else if constexpr (std::is_same_v<Case, BatchField::Kind::Permissions>) {
          return FormField::Permissions{};
        } else if constexpr (std::is_same_v<Case, BatchField::Kind::Date>) {
          return FormField::Date{};
        } else {
          // This branch takes whatever is not named above. A case added to BatchField::Kind needs
          // its own branch, or it turns into a folder path.
          return FormField::Path{.directories = true};
        }
      },
      kind.value);
}

}  // namespace

FormField formField(const BatchField& field) {
  std::optional<FormCondition> condition;
  if (field.visibleWhen) condition = FormCondition{field.visibleWhen->key, field.visibleWhen->values};
  return FormField(field.key, field.label, formKind(field.kind), field.help, std::move(condition));
}

FormModel form(const BatchStepDefinition& definition) {
  std::vector<FormField> fields;
  fields.reserve(definition.fields.size());
  for (const auto& field : definition.fields) {
    auto converted = formField(field);
    // A parameter without an entry keeps an empty defaultValue, and FormModel::defaults() then
    // leaves its key out.
    if (auto found = definition.defaults.find(field.key); found != definition.defaults.end()) {
      converted.defaultValue = found->second;
    }
    fields.push_back(std::move(converted));
  }
  return FormModel(definition.title, "dialog.batchOperations", std::move(fields), {});
}

}  // namespace sorvex
