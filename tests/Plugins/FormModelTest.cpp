/*
 * Pins down the stored JSON of form models and the behaviour of their values in memory. One group
 * of tests writes a model or a kind as JSON and decodes it again, covering which members are
 * required, which may be missing or null, and where an error says it happened. The other group
 * checks defaults, visibility conditions, equality and hashing. The sample model from everyKind is
 * shared by the round trip, value and hashing tests, and the last of these reaches into it by
 * index.
 */
#include "SorvexCore/Plugins/FormModel.h"

#include <gtest/gtest.h>

#include "Plugins/FormPrinting.h"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"

namespace sorvex {
namespace {

using Node = nlohmann::json;

// The order matters: the equality test changes fields 0, 3 and 11 by index and expects a text
// field with a condition, a number with a minimum of 1.5 and a note whose default is false. Append
// new kinds at the end, or adjust those indices.
FormModel everyKind() {
  std::vector<FormField> fields = {
      {"name", "Name", FormField::Text{"your name"}, "help", FormCondition{"mode", {"a", ""}}, JSONValue("x")},
      {"secret", "", FormField::SecureText{}},
      {"notes", "", FormField::MultilineText{}},
      {"count", "", FormField::Number{1.5, std::nullopt}, "", std::nullopt, JSONValue(3)},
      {"unbounded", "", FormField::Number{}},
      {"mode", "", FormField::Popup{{{"a", "A"}, {"b", "B"}}}},
      {"flag", "", FormField::Checkbox{}, "", std::nullopt, JSONValue(true)},
      {"dest", "", FormField::Path{true}},
      {"files", "", FormField::FileList{}},
      {"when", "", FormField::Date{}},
      {"mode2", "", FormField::Permissions{}},
      {"_note", "Read me", FormField::Note{true}, "", std::nullopt, JSONValue(false)},
      {"look", "", FormField::Preview{}, "", std::nullopt,
       JSONValue(JSONValue::Object{{"a", JSONValue(JSONValue::Array{1, "two"})}})},
  };
  return FormModel("Settings", "plugin.x.help", fields, {"Cancel", "Save"});
}

// Node::parse throws on malformed text, so the returned error covers just the decoding of
// well-formed JSON into a model.
std::expected<FormModel, DecodingError> read(std::string_view text) {
  return decodeJSON<FormModel>(Node::parse(text));
}

std::expected<FormField::Kind, DecodingError> readKind(std::string_view text) {
  return decodeJSON<FormField::Kind>(Node::parse(text));
}

TEST(FormModelTest, RoundTripsEveryKindThroughJSON) {
  FormModel model = everyKind();
  Node written = model;
  // Going through dump and parse makes the model survive real text and not merely the in-memory
  // node.
  auto back = decodeJSON<FormModel>(Node::parse(written.dump()));
  ASSERT_TRUE(back.has_value()) << back.error().description();
  EXPECT_EQ(*back, model);
  EXPECT_EQ(back->hash(), model.hash());

  FormModel withoutTopic = model;
  withoutTopic.helpTopic.reset();
  Node plain = withoutTopic;
  // A missing topic is left out of the object altogether, not written as null.
  EXPECT_FALSE(plain.contains("helpTopic"));
  EXPECT_EQ(decodeJSON<FormModel>(plain).value(), withoutTopic);
}

TEST(FormModelTest, KindsAreWrittenAsTheStoredFormSpellsThem) {
  struct Case {
    FormField::Kind kind;
    const char* json;
  } cases[] = {
      {FormField::Text{"name"}, R"({"text":{"placeholder":"name"}})"},
      {FormField::Number{}, R"({"number":{}})"},
      {FormField::Number{std::nullopt, 10.0}, R"({"number":{"max":10.0}})"},
      {FormField::Popup{{{"a", "A"}}}, R"({"popup":{"_0":[{"title":"A","value":"a"}]}})"},
      {FormField::Checkbox{}, R"({"checkbox":{}})"},
      {FormField::Path{false}, R"({"path":{"directories":false}})"},
      {FormField::Note{true}, R"({"note":{"emphasis":true}})"},
      {FormField::Preview{}, R"({"preview":{}})"},
  };
  for (const auto& c : cases) {
    Node node = c.kind;
    EXPECT_EQ(node, Node::parse(c.json)) << c.json;
  }
  // Optional members are left out; a field's default is written only when present.
  Node field = FormField("k", "", FormField::Date{});
  // The empty label and help are still written, while visibleWhen and defaultValue disappear.
  EXPECT_EQ(field, Node::parse(R"({"key":"k","label":"","kind":{"date":{}},"help":""})"));
}

TEST(FormModelTest, KindObjectsNeedExactlyOneCaseMember) {
  const std::string invalid = "Invalid number of keys found, expected one.";
  // Just the known kind names count towards the one expected key. "extra" is ignored, "text" with
  // "number" makes two, and "Text" is unknown because case matters, which leaves none.
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"text": {"placeholder": ""}, "extra": 1})", true},
      {R"({"text": {"placeholder": ""}, "number": {}})", false},
      {R"({})", false},
      {R"({"Text": {"placeholder": ""}})", false},
  };
  for (const auto& c : cases) {
    auto kind = readKind(c.json);
    EXPECT_EQ(kind.has_value(), c.ok) << c.json;
    // Calling error() on a result that holds a value is undefined, so a row that wrongly decodes
    // must stop at the failed expectation above.
    if (!c.ok && !kind) {
      EXPECT_EQ(kind.error().kind, DecodingError::Kind::typeMismatch);
      EXPECT_EQ(kind.error().debugDescription, invalid);
    }
  }
  EXPECT_EQ(readKind(R"({"text": {"placeholder": ""}, "extra": 1})").value(), FormField::Kind(FormField::Text{""}));

  // The path of the failure is the kind object's own.
  auto model = read(R"({"title":"t","buttons":[],"fields":[
      {"key":"a","label":"","help":"","kind":{"checkbox":{}}},
      {"key":"b","label":"","help":"","kind":{}}]})");
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().pathString(), "fields[1].kind");
  EXPECT_EQ(model.error().debugDescription, invalid);
}

TEST(FormModelTest, KindPayloads) {
  // The placeholder is required even when it would be empty.
  EXPECT_FALSE(readKind(R"({"text": {}})").has_value());
  EXPECT_FALSE(readKind(R"({"secureText": true})").has_value());
  // A kind without payload still needs an object as its value, but the members of that object are
  // ignored.
  EXPECT_EQ(readKind(R"({"secureText": {"x": 1}})").value(), FormField::Kind(FormField::SecureText{}));
  // A null bound reads the same as a missing one.
  EXPECT_EQ(readKind(R"({"number": {"min": null, "max": 10}})").value(),
            FormField::Kind(FormField::Number{std::nullopt, 10.0}));
  EXPECT_FALSE(readKind(R"({"number": {"min": "1"}})").has_value());
  // Nothing is converted between JSON types: true is not taken as the number 1, nor is 1 taken as
  // true for directories further down.
  EXPECT_FALSE(readKind(R"({"number": {"min": true}})").has_value());
  EXPECT_FALSE(readKind(R"({"popup": {}})").has_value());
  EXPECT_FALSE(readKind(R"({"path": {"directories": 1}})").has_value());
}

TEST(FormModelTest, RequiredAndOptionalMembers) {
  // The help text is required although it is often empty, which is why the writer puts it out even
  // then.
  auto withoutHelp = decodeJSON<FormField>(Node::parse(R"({"key":"a","label":"","kind":{"date":{}}})"));
  ASSERT_FALSE(withoutHelp.has_value());
  EXPECT_EQ(withoutHelp.error().kind, DecodingError::Kind::keyNotFound);

  EXPECT_FALSE(read(R"({"title":"t","fields":[]})").has_value());
  EXPECT_FALSE(read(R"({"title":null,"fields":[],"buttons":[]})").has_value());
  // An optional member may be missing or null, but a value of the wrong type is an error and does
  // not count as absent.
  EXPECT_FALSE(read(R"({"title":"t","fields":[],"buttons":[],"helpTopic":5})").has_value());
  auto plain = read(R"({"title":"t","fields":[],"buttons":[],"helpTopic":null,"other":1})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->helpTopic.has_value());
  EXPECT_TRUE(plain->defaults().empty());

  auto nullDefault =
      decodeJSON<FormField>(Node::parse(R"({"key":"a","label":"","help":"","kind":{"date":{}},"defaultValue":null})"));
  ASSERT_TRUE(nullDefault.has_value());
  // A null default in the stored form reads as no default at all.
  EXPECT_FALSE(nullDefault->defaultValue.has_value());
}

TEST(FormModelTest, DefaultsTakeTheLastFieldOfAKey) {
  // "mode" appears twice and the later "b" replaces "a". "plain" has no default and adds no entry.
  // The note adds its default although hasValue is false for notes.
  FormModel model("t", std::nullopt,
                  {{"mode", "", FormField::Text{}, "", std::nullopt, JSONValue("a")},
                   {"plain", "", FormField::Text{}},
                   {"mode", "", FormField::Text{}, "", std::nullopt, JSONValue("b")},
                   {"n", "", FormField::Note{}, "", std::nullopt, JSONValue(1)}},
                  {});
  FormValues expected{{"mode", JSONValue("b")}, {"n", JSONValue(1)}};
  EXPECT_EQ(model.defaults(), expected);
}

TEST(FormModelTest, ConditionsCompareTheStringViewExactly) {
  // The value is turned into text and must equal one of the listed strings. A missing key and an
  // array both count as "", true becomes "true" and 2.0 becomes "2" without a fraction. An empty
  // list matches nothing, not even a missing key.
  struct Case {
    FormCondition condition;
    FormValues values;
    bool holds;
  } cases[] = {
      {{"mode", {"", "off"}}, {}, true},
      {{"mode", {"", "off"}}, {{"mode", JSONValue("off")}}, true},
      {{"mode", {"", "off"}}, {{"mode", JSONValue(JSONValue::Array{})}}, true},
      {{"mode", {"", "off"}}, {{"mode", JSONValue("on")}}, false},
      {{"flag", {"true"}}, {{"flag", JSONValue(true)}}, true},
      {{"flag", {"true"}}, {{"flag", JSONValue("true")}}, true},
      {{"flag", {"true"}}, {{"flag", JSONValue("True")}}, false},
      {{"n", {"2"}}, {{"n", JSONValue(2.0)}}, true},
      {{"n", {"2.5"}}, {{"n", JSONValue(2.5)}}, true},
      {{"n", {}}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.condition.isSatisfied(c.values), c.holds) << c.condition.key;
    FormField field("f", "", FormField::Text{}, "", c.condition);
    EXPECT_EQ(field.isVisible(c.values), c.holds);
  }
  // A field without a condition is visible whatever the values are.
  EXPECT_TRUE(FormField("f", "", FormField::Text{}).isVisible({}));
}

TEST(FormModelTest, OnlyNotesHoldNoValue) {
  FormModel model = everyKind();
  for (const auto& field : model.fields) {
    EXPECT_EQ(field.hasValue(), !std::holds_alternative<FormField::Note>(field.kind)) << field.key;
  }
}

TEST(FormModelTest, EqualityAndHashingSeeEveryMember) {
  FormModel base = everyKind();
  // Each copy differs from the base in one place, from the title down to a bound inside a field's
  // kind, so a member left out of the comparison or the hash shows up as a failure here.
  std::vector<FormModel> variants(7, base);
  variants[0].title = "Other";
  variants[1].helpTopic.reset();
  variants[2].fields[0].kind = FormField::Text{"other"};
  variants[3].fields[3].kind = FormField::Number{1.5, 2.0};
  variants[4].fields[0].visibleWhen.reset();
  variants[5].fields[11].defaultValue = JSONValue(nullptr);  // null differs from false and from absent
  variants[6].buttons.pop_back();
  // The set starts with the base hash, so seven variants must bring it to eight entries. Two equal
  // hashes would leave it short.
  std::unordered_set<std::size_t> hashes{base.hash()};
  for (const auto& variant : variants) {
    EXPECT_NE(variant, base);
    hashes.insert(variant.hash());
  }
  EXPECT_EQ(hashes.size(), variants.size() + 1);
  FormModel absent = variants[5];
  absent.fields[11].defaultValue.reset();
  EXPECT_NE(absent, variants[5]);
  EXPECT_NE(absent.hash(), variants[5].hash());
  // Both kinds are built without any data, so just the choice of alternative tells them apart. A
  // hash over the members alone would make them equal.
  EXPECT_NE(FormField::Kind(FormField::SecureText{}), FormField::Kind(FormField::MultilineText{}));
  EXPECT_NE(std::hash<FormField>{}(FormField("k", "", FormField::SecureText{})),
            std::hash<FormField>{}(FormField("k", "", FormField::MultilineText{})));
}

}  // namespace
}  // namespace sorvex
