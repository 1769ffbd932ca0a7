/*
 * Checks the conversion of batch step definitions into form models. A BatchField goes through
 * formField and comes back as a FormField, and form does the same for a whole BatchStepDefinition,
 * adding the title, a help topic and the defaults. The first test walks a table of field kinds,
 * and the second looks at what form takes from the definition and what it leaves out.
 */
#include "SorvexCore/Plugins/BatchStepForms.h"

#include <gtest/gtest.h>

namespace sorvex {
namespace {

TEST(BatchStepForms, EveryFieldKindMapsToItsFormKind) {
  struct Case {
    BatchField::Kind kind;
    FormField::Kind expected;
  };
  const Case cases[] = {
      {BatchField::Kind::text("Name"), FormField::Text{"Name"}},
      {BatchField::Kind::number(std::nullopt, 10), FormField::Number{std::nullopt, 10}},
      {BatchField::Kind::number(1, 2), FormField::Number{1, 2}},
      {BatchField::Kind::choice({{"date", "Date"}, {"name", "Name"}}),
       FormField::Popup{{FormChoice("date", "Date"), FormChoice("name", "Name")}}},
      {BatchField::Kind::choice({}), FormField::Popup{}},
      {BatchField::Kind::toggle(), FormField::Checkbox{}},
      {BatchField::Kind::permissions(), FormField::Permissions{}},
      {BatchField::Kind::date(), FormField::Date{}},
      {BatchField::Kind::path(), FormField::Path{.directories = true}},
  };
  for (const auto& c : cases) {
    // The condition lists an empty string beside "a", so a conversion that dropped empty values
    // would fail the visibleWhen check.
    BatchField field("key", "Label", c.kind, "Help", BatchField::Condition{"mode", {"a", ""}});
    auto converted = formField(field);
    EXPECT_EQ(converted.kind, c.expected) << c.expected.index();
    EXPECT_EQ(converted.key, "key");
    EXPECT_EQ(converted.label, "Label");
    EXPECT_EQ(converted.help, "Help");
    EXPECT_EQ(converted.visibleWhen, (FormCondition{"mode", {"a", ""}}));
    EXPECT_FALSE(converted.defaultValue);
  }
  EXPECT_FALSE(formField(BatchField("k", "K", BatchField::Kind::toggle())).visibleWhen);
}

TEST(BatchStepForms, FormTakesTitleHelpTopicAndDefaultsByKeyWithoutButtons) {
  // Two fields share the key "by", and the defaults name a key that no field has. Together they
  // show that defaults are looked up by key and not by position.
  BatchStepDefinition definition{
      .kind = "test.sort",
      .title = "Sort into folders",
      .help = "unused",
      .fields = {BatchField("by", "By", BatchField::Kind::choice({{"date", "Date"}})),
                 BatchField("pattern", "Pattern", BatchField::Kind::text()),
                 BatchField("by", "Again", BatchField::Kind::text())},
      .defaults = {{"by", "date"}, {"unused", 3}},
      .isReversible = true,
      .needsConfirmation = false,
      .make = nullptr,
  };
  auto model = form(definition);
  EXPECT_EQ(model.title, "Sort into folders");
  EXPECT_EQ(model.helpTopic, "dialog.batchOperations");
  EXPECT_TRUE(model.buttons.empty());
  ASSERT_EQ(model.fields.size(), 3u);
  EXPECT_EQ(model.fields[0].defaultValue, JSONValue("date"));
  EXPECT_FALSE(model.fields[1].defaultValue);
  // The second "by" field gets the same default as the first, although it is a text field and not
  // a choice.
  EXPECT_EQ(model.fields[2].defaultValue, JSONValue("date"));
  // The two "by" fields fold into one entry, and "unused" is gone because no field carries it.
  EXPECT_EQ(model.defaults(), (FormValues{{"by", "date"}}));

  // With just a kind and a title set, the help topic is still the same, so it does not come from
  // the definition.
  auto empty = form(BatchStepDefinition{.kind = "k", .title = "Empty"});
  EXPECT_EQ(empty.title, "Empty");
  EXPECT_EQ(empty.helpTopic, "dialog.batchOperations");
  EXPECT_TRUE(empty.fields.empty());
  EXPECT_TRUE(empty.buttons.empty());
}

}  // namespace
}  // namespace sorvex
