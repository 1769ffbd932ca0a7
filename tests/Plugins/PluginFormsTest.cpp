/*
 * Pins down how PluginForms turns JSON form definitions into FormField and FormModel values, or
 * into a FieldError made of a path and a message. Two helpers parse a literal and call the reader
 * with fixed surroundings; the tests mostly compare whole results, so exact wordings and defaults
 * are part of what they hold in place. Single fields come first, and the form tests then add what
 * depends on several fields, such as indexed paths, fallbacks and duplicate keys.
 */
#include "SorvexCore/Plugins/PluginForms.h"

#include <gtest/gtest.h>

#include "Plugins/FormPrinting.h"

namespace sorvex {
namespace {

using Node = nlohmann::json;
using PluginForms::FieldError;

// The parsed node dies when the helper returns, so the result must own its strings. Malformed JSON
// makes parse throw and a literal that is not an object makes get_ref throw; neither arrives as a
// FieldError.
std::expected<FormField, FieldError> field(std::string_view json, std::string_view path = "fields[0]") {
  auto node = Node::parse(json);
  return PluginForms::field(node.get_ref<const Node::object_t&>(), path);
}

// The title and buttons passed here are fallbacks. Seeing "Plugin" or Cancel and Save in a result
// means the JSON had no usable value of its own.
std::expected<FormModel, FieldError> model(std::string_view json) {
  auto node = Node::parse(json);
  return PluginForms::model(node.get_ref<const Node::object_t&>(), "Plugin", {"Cancel", "Save"});
}

// Kind names match without regard to case, and a "kind" that is not a string gives way to "type".
// Optional values of the wrong type are dropped silently: "min": "1" leaves no minimum, though
// true counts as 1.0. A note without a key gets one built from its path, and a checkbox label
// moves to the fourth member when there is no help text.
TEST(PluginFormsTest, KindNamesAndTheirFields) {
  struct Case {
    const char* json;
    FormField expected;
  } cases[] = {
      {R"({"key": "name"})", {"name", "", FormField::Text{""}}},
      {R"({"key": "t", "type": "string", "placeholder": "p"})", {"t", "", FormField::Text{"p"}}},
      {R"({"key": "p", "kind": "PASSWORD"})", {"p", "", FormField::SecureText{}}},
      {R"({"key": "p", "type": "secureText"})", {"p", "", FormField::SecureText{}}},
      {R"({"key": "m", "type": "multilineText"})", {"m", "", FormField::MultilineText{}}},
      {R"({"kind": 5, "type": "number", "key": "n"})", {"n", "", FormField::Number{}}},
      {R"({"type": "number", "key": "n", "min": "1"})", {"n", "", FormField::Number{}}},
      {R"({"type": "integer", "key": "n", "min": true, "max": 9})", {"n", "", FormField::Number{1.0, 9.0}}},
      {R"({"type": "folder", "key": "dest"})", {"dest", "", FormField::Path{true}}},
      {R"({"type": "file", "key": "f", "directories": "yes"})", {"f", "", FormField::Path{false}}},
      {R"({"type": "path", "key": "f", "directories": 1})", {"f", "", FormField::Path{true}}},
      {R"({"type": "files", "key": "f"})", {"f", "", FormField::FileList{}}},
      {R"({"type": "date", "key": "d"})", {"d", "", FormField::Date{}}},
      {R"({"type": "permissions", "key": "p"})", {"p", "", FormField::Permissions{}}},
      {R"({"type": "preview", "key": "v"})", {"v", "", FormField::Preview{}}},
      {R"({"type": "label", "label": "Hi", "emphasis": 0})", {"_note_fields[0]", "Hi", FormField::Note{false}}},
      {R"({"type": "toggle", "key": "c", "label": "Enable"})", {"c", "", FormField::Checkbox{}, "Enable"}},
      {R"({"type": "bool", "key": "c", "label": "Enable", "help": "More"})",
       {"c", "Enable", FormField::Checkbox{}, "More"}},
  };
  // ASSERT ends the whole test at the first row that fails to read, because dereferencing an
  // expected that holds an error is undefined; a wrong value only fails its own row.
  for (const auto& c : cases) {
    auto read = field(c.json);
    ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().description();
    EXPECT_EQ(*read, c.expected) << c.json;
  }
}

TEST(PluginFormsTest, PopupChoices) {
  // A bare string serves as both value and title, and an object without a title shows its value.
  // The entry without a value and the number 7 are skipped, so five entries yield three choices.
  auto popup = field(R"({"type": "popup", "key": "m",
                         "choices": ["a", {"value": "b"}, {"value": "c", "title": "C"}, {"title": "x"}, 7]})");
  ASSERT_TRUE(popup.has_value());
  EXPECT_EQ(popup->kind, FormField::Kind(FormField::Popup{{{"a", "a"}, {"b", "b"}, {"c", "C"}}}));

  const std::string message = R"(a popup needs choices: ["a", "b"] or [{"value", "title"}])";
  // Skipping unusable entries must not leave an empty popup: [7] yields no choices and gives the
  // same error as a missing list.
  EXPECT_EQ(field(R"({"type": "enum", "key": "m", "choices": [7]})").error(),
            (FieldError{"fields[0].choices", message}));
  // Choices are checked before the key.
  EXPECT_EQ(field(R"({"type": "choice"})", "x").error(), (FieldError{"x.choices", message}));
}

TEST(PluginFormsTest, UnknownKindsAndMissingKeys) {
  const std::string use = "; use text, secret, multiline, number, popup, checkbox, path, folder, date, note or preview";
  // The message quotes the lowercased name, so "Slider" comes back as "slider".
  EXPECT_EQ(field(R"({"type": "Slider", "key": "s"})").error(),
            (FieldError{"fields[0].kind", "unknown field kind \"slider\"" + use}));
  // Case is folded but spaces are not trimmed, so " text" stays unknown.
  EXPECT_EQ(field(R"({"type": " text", "key": "s"})").error(),
            (FieldError{"fields[0].kind", "unknown field kind \" text\"" + use}));
  // The kind is checked before the key.
  EXPECT_EQ(field(R"({"type": "nope"})").error().path, "fields[0].kind");
  EXPECT_EQ(field(R"({"type": "text"})").error(), (FieldError{"fields[0].key", "is required"}));
}

TEST(PluginFormsTest, ConditionsAndDefaults) {
  auto single = field(R"({"key": "k", "visibleWhen": {"key": "mode", "value": "on"}})");
  EXPECT_EQ(single->visibleWhen, (FormCondition{"mode", {"on"}}));
  // Values are compared as text, so scalars are converted: true becomes "true" and 2.5 becomes
  // "2.5". The null has no text form here and is left out.
  auto list = field(R"({"key": "k", "visibleWhen": {"key": "mode", "values": [true, 2, 2.5, null, "x"]}})");
  EXPECT_EQ(list->visibleWhen, (FormCondition{"mode", {"true", "2", "2.5", "x"}}));
  // A condition that names no key, or is not an object, is dropped without an error and the field
  // has no condition at all.
  EXPECT_FALSE(field(R"({"key": "k", "visibleWhen": {"values": ["on"]}})")->visibleWhen.has_value());
  EXPECT_FALSE(field(R"({"key": "k", "visibleWhen": "mode"})")->visibleWhen.has_value());
  // A key with neither "value" nor "values" still produces a condition, with an empty list; that
  // differs from having no condition.
  auto neither = field(R"({"key": "k", "visibleWhen": {"key": "mode"}})");
  ASSERT_TRUE(neither.has_value());
  EXPECT_EQ(neither->visibleWhen, (FormCondition{"mode", {}}));

  // An explicit null is a default in its own right, so the optional is engaged and holds null;
  // only a missing key leaves it empty.
  EXPECT_EQ(field(R"({"key": "k", "default": null})")->defaultValue, JSONValue(nullptr));
  EXPECT_FALSE(field(R"({"key": "k"})")->defaultValue.has_value());
  EXPECT_EQ(field(R"({"key": "k", "default": [1, "a"]})")->defaultValue, JSONValue(JSONValue::Array{1, "a"}));
}

TEST(PluginFormsTest, Forms) {
  auto form = model(R"({"title": "Options", "helpTopic": "h", "buttons": ["OK"], "fields": [
      {"key": "a", "default": 1}, {"type": "note", "label": "n"}, {"type": "note", "label": "m"}]})");
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->title, "Options");
  EXPECT_EQ(form->helpTopic, "h");
  EXPECT_EQ(form->buttons, std::vector<std::string>{"OK"});
  ASSERT_EQ(form->fields.size(), 3u);
  // The generated key contains the index in the list, which keeps several notes without keys
  // apart.
  EXPECT_EQ(form->fields[2].key, "_note_fields[2]");
  // Fields without a default contribute no entry, so neither note appears among the values.
  EXPECT_EQ(form->defaults(), (FormValues{{"a", JSONValue(1)}}));

  // A button list is taken whole or not at all: one number among the names discards "OK" too, and
  // an empty list also falls back.
  struct Case {
    const char* json;
    std::vector<std::string> buttons;
    std::string title;
  } fallbacks[] = {
      {R"({"fields": [], "buttons": []})", {"Cancel", "Save"}, "Plugin"},
      {R"({"fields": [], "buttons": ["OK", 1]})", {"Cancel", "Save"}, "Plugin"},
      {R"({"fields": [], "title": 3})", {"Cancel", "Save"}, "Plugin"},
  };
  for (const auto& c : fallbacks) {
    auto read = model(c.json);
    ASSERT_TRUE(read.has_value()) << c.json;
    EXPECT_EQ(read->buttons, c.buttons);
    EXPECT_EQ(read->title, c.title);
    EXPECT_TRUE(read->fields.empty());
    EXPECT_FALSE(read->helpTopic.has_value());
  }
}

// A duplicate is reported at the later field, so two fields with key "a" give fields[1].key. The
// row with an empty message checks only the path, since the wording is covered by the single-field
// test.
TEST(PluginFormsTest, FormErrors) {
  struct Case {
    const char* json;
    FieldError error;
  } cases[] = {
      {R"({})", {"fields", "is required: a list of fields"}},
      {R"({"fields": {}})", {"fields", "is required: a list of fields"}},
      {R"({"fields": ["x"]})", {"fields[0]", "must be an object"}},
      {R"({"fields": [{"key": "a"}, {"key": "a"}]})", {"fields[1].key", "\"a\" is used twice"}},
      {R"({"fields": [{"key": "a"}, {"key": "b"}, {"type": "nope"}]})", {"fields[2].kind", ""}},
  };
  for (const auto& c : cases) {
    auto read = model(c.json);
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error().path, c.error.path) << c.json;
    if (!c.error.message.empty()) {
      EXPECT_EQ(read.error().message, c.error.message) << c.json;
    }
  }
  // Notes stay out of the duplicate check in both directions.
  EXPECT_TRUE(model(R"({"fields": [{"type": "note", "key": "a"}, {"type": "note", "key": "a"}]})").has_value());
  EXPECT_TRUE(model(R"({"fields": [{"type": "note", "key": "a"}, {"key": "a"}]})").has_value());
  // Canonically equal keys are the same key.
  EXPECT_FALSE(model("{\"fields\": [{\"key\": \"caf\xC3\xA9\"}, {\"key\": \"cafe\xCC\x81\"}]}").has_value());
}

}  // namespace
}  // namespace sorvex
