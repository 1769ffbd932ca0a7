/*
 * Checks how a step spec is read from JSON and written back, and when a field of a step's form is
 * visible. Decoding consults the shared registry for the kind's default parameters and title, so
 * the fixture registers one kind before each test and withdraws it afterwards. Failures to decode
 * come back as error values, and the tests inspect those instead of catching exceptions.
 */
#include "SorvexCore/Batch/BatchStepSpec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "TestSteps.h"

namespace sorvex {
namespace {

using testing::paramsDefinition;

class BatchStepSpecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BatchStepRegistry::registerDefinition(paramsDefinition("spec.sort", "Sort", {{"by", "date"}, {"depth", 2}}));
  }
  void TearDown() override { BatchStepRegistry::unregister("spec.sort"); }

  static std::expected<BatchStepSpec, DecodingError> decode(std::string_view text) {
    // The parser throws on malformed text before decoding starts, so the texts passed in must be
    // valid JSON even where the spec is meant to fail.
    return decodeJSON<BatchStepSpec>(nlohmann::json::parse(text));
  }
};

// Both specs come from the same text, yet they compare unequal because each gets its own
// identifier and equality includes it.
TEST_F(BatchStepSpecTest, KindAloneGivesAnEnabledSpecWithTheDefaultsAndAFreshIdentifier) {
  auto first = decode(R"({"kind": "spec.sort"})");
  auto second = decode(R"({"kind": "spec.sort"})");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->enabled);
  EXPECT_EQ(first->params, (BatchParams{{"by", "date"}, {"depth", 2}}));
  EXPECT_NE(first->id, second->id);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->title(), "Sort");
}

TEST_F(BatchStepSpecTest, ParamsOverrideDefaultsAndKeepUnknownKeys) {
  // A null "enabled" counts as absent and gives true, the unknown "comment" is skipped, and the
  // lowercase identifier is written back in uppercase. "depth" 2 comes from the defaults.
  auto spec = decode(R"({"kind": "spec.sort", "params": {"by": "name", "other": [1]}, "enabled": null,
                         "id": "6f9619ff-8b86-4011-b42d-00c04fc964ff", "comment": "ignored"})");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->params, (BatchParams{{"by", "name"}, {"depth", 2}, {"other", JSONValue::Array{JSONValue(1)}}}));
  EXPECT_TRUE(spec->enabled);
  EXPECT_EQ(spec->id.uuidString(), "6F9619FF-8B86-4011-B42D-00C04FC964FF");

  nlohmann::json written = *spec;
  EXPECT_EQ(written["id"], "6F9619FF-8B86-4011-B42D-00C04FC964FF");
  EXPECT_EQ(written["kind"], "spec.sort");
  EXPECT_EQ(written["enabled"], true);
  EXPECT_EQ(written["params"]["depth"], 2);
  // The round trip must restore an equal spec, identifier included.
  EXPECT_EQ(decodeJSON<BatchStepSpec>(written), spec);
}

// With no definition to consult, no defaults are added and the kind itself serves as the title.
TEST_F(BatchStepSpecTest, UnknownKindKeepsItsParamsAndShowsTheKindAsTitle) {
  auto spec = decode(R"({"kind": "spec.unknown", "params": {"x": 1}, "enabled": false})");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->params, (BatchParams{{"x", 1}}));
  EXPECT_FALSE(spec->enabled);
  EXPECT_EQ(spec->title(), "spec.unknown");
}

TEST_F(BatchStepSpecTest, WrongTypesFailTheSpec) {
  // Nothing is converted here: the text "no" is refused for "enabled", although the parameter
  // readers accept such words. A null "kind" fails too, unlike a null "enabled".
  for (const char* text : {R"({"kind": "spec.sort", "enabled": "no"})", R"({"params": {}})", R"({"kind": null})",
                           R"({"kind": 3})", R"({"kind": "spec.sort", "params": [1]})",
                           R"({"kind": "spec.sort", "id": "not-a-uuid"})", R"({"kind": "spec.sort", "id": 7})",
                           R"([])"}) {
    EXPECT_FALSE(decode(text)) << text;
  }
  auto missing = decode(R"({"enabled": true})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DecodingError::Kind::keyNotFound);
}

TEST(BatchField, VisibilityReadsTheParameterAsText) {
  BatchField manifest("name", "Name", BatchField::Kind::text("x"), "", BatchField::Condition{"mode", {"manifest"}});
  EXPECT_TRUE(manifest.isVisible({{"mode", "manifest"}}));
  EXPECT_FALSE(manifest.isVisible({{"mode", "sidecar"}}));
  EXPECT_FALSE(manifest.isVisible({}));
  // A missing or null parameter reads as empty text, so it matches only a condition that lists "".
  BatchField orEmpty("name", "Name", BatchField::Kind::toggle(), "", BatchField::Condition{"mode", {"", "a"}});
  EXPECT_TRUE(orEmpty.isVisible({}));
  EXPECT_TRUE(orEmpty.isVisible({{"mode", nullptr}}));
  BatchField onFlag("n", "N", BatchField::Kind::number(1, std::nullopt), "", BatchField::Condition{"on", {"true", "3"}});
  // Values are compared in their text form: true matches "true" and 3.0 matches "3", but the text
  // "TRUE" fails because case counts.
  EXPECT_TRUE(onFlag.isVisible({{"on", true}}));
  EXPECT_TRUE(onFlag.isVisible({{"on", 3.0}}));
  EXPECT_FALSE(onFlag.isVisible({{"on", "TRUE"}}));
  // A field without a condition is visible whatever the parameters hold.
  EXPECT_TRUE(BatchField("k", "K", BatchField::Kind::path()).isVisible({}));
}

}  // namespace
}  // namespace sorvex
