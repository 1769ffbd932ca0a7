/*
 * Pins the JSON form of two settings enums: PanelViewMode is stored as its raw text, ThumbnailSize
 * as its raw integer. All cases must survive a round trip, and a bad node must give an error
 * rather than a default.
 */
#include "SorvexCore/Settings/PanelViewMode.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "SorvexCore/Foundation/DecodingError.h"

namespace sorvex {
namespace {

using nlohmann::json;

TEST(PanelViewModeTest, EncodesAndDecodesItsRawValue) {
  for (PanelViewMode mode : allCases<PanelViewMode>()) {
    EXPECT_EQ(json(mode), json(std::string(rawValue(mode))));
    EXPECT_EQ(decodeJSON<PanelViewMode>(json(mode)), mode);
  }
  EXPECT_EQ(json(std::vector{PanelViewMode::brief, PanelViewMode::thumbnails}).dump(), R"(["brief","thumbnails"])");

  struct Bad {
    json node;
    DecodingError::Kind kind;
  };
  // A string that names no case is corrupt data, while a number or null is a type mismatch.
  // "Brief" fails because of its capital B.
  for (const auto& bad : {Bad{"Brief", DecodingError::Kind::dataCorrupted}, Bad{"", DecodingError::Kind::dataCorrupted},
                          Bad{1, DecodingError::Kind::typeMismatch}, Bad{nullptr, DecodingError::Kind::typeMismatch}}) {
    auto decoded = decodeJSON<PanelViewMode>(bad.node);
    ASSERT_FALSE(decoded.has_value()) << bad.node;
    EXPECT_EQ(decoded.error().kind, bad.kind) << bad.node;
  }
  // Position 0 means the description starts with this text; more may follow it.
  EXPECT_EQ(decodeJSON<PanelViewMode>(json("Brief")).error().description().find(
                "Cannot initialize PanelViewMode from invalid String value Brief."),
            0u);
}

TEST(ThumbnailSizeTest, EncodesAndDecodesItsRawValue) {
  for (ThumbnailSize size : allCases<ThumbnailSize>()) {
    EXPECT_EQ(json(size), json(rawValue(size)));
    EXPECT_TRUE(json(size).is_number_integer());
    EXPECT_EQ(decodeJSON<ThumbnailSize>(json(size)), size);
  }
  // 100 and 0 are integers that match no size; the others are not integers, not even the string
  // "128".
  for (const json& bad : {json(100), json(0), json(128.5), json("128"), json(nullptr)}) {
    EXPECT_FALSE(decodeJSON<ThumbnailSize>(bad).has_value()) << bad;
  }
  EXPECT_EQ(decodeJSON<ThumbnailSize>(json(100)).error().kind, DecodingError::Kind::dataCorrupted);
}

}  // namespace
}  // namespace sorvex
