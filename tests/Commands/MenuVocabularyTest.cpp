/*
 * These tests pin the JSON form of the menu and toolbar vocabulary in both directions: what is
 * written for each kind of value, what is accepted when read back, and which error comes out of
 * bad input. Rejected input goes through one helper that hands the decoding error back, so a test
 * can check its kind, its message and the path to the offending value. Simple enumerated values
 * come first, then anchors and nodes, then the contributions that contain them. The tests keep no
 * state between them and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Commands/MenuVocabulary.h"

namespace sorvex {
namespace {

using Json = nlohmann::json;
using Kind = DecodingError::Kind;

// Compared for exact equality in the anchor and contribution tests, so a change of even one
// character in the decoder's message breaks both.
constexpr std::string_view kInvalidKeys = "Invalid number of keys found, expected one.";

// Decodes text that must be rejected and returns the error. The text itself has to be well-formed
// JSON, because parsing happens first and only the decoding step is expected to fail.
template <class T>
DecodingError failure(std::string_view json) {
  auto result = decodeJSON<T>(Json::parse(json));
  EXPECT_FALSE(result.has_value()) << json;
  // If decoding succeeds after all, there is no error to read, so a default one is returned; the
  // failed expectation above has already been recorded.
  return result ? DecodingError{} : result.error();
}

TEST(MenuIDTest, RawValues) {
  EXPECT_EQ(fromRaw<MenuID>("userMenu"), MenuID::userMenu);
  // Matching is exact: a change of case or an empty string gives no value rather than a nearest
  // match.
  for (std::string raw : {"usermenu", "UserMenu", "USERMENU", ""}) EXPECT_FALSE(fromRaw<MenuID>(raw)) << raw;
  auto all = allCases<MenuID>();
  ASSERT_EQ(all.size(), 14u);
  EXPECT_EQ(all.front(), MenuID::app);
  EXPECT_EQ(all.back(), MenuID::plugins);
  std::vector<std::string> raws;
  for (auto menu : all) {
    raws.emplace_back(rawValue(menu));
    EXPECT_EQ(fromRaw<MenuID>(rawValue(menu)), menu);
    EXPECT_EQ(decodeJSON<MenuID>(Json(menu)), menu);
  }
  // The whole sequence is compared, so reordering, renaming or adding a menu fails here even if
  // every single round trip above still works.
  EXPECT_EQ(raws, (std::vector<std::string>{"app", "left", "files", "edit", "commands", "go", "tools", "bookmarks",
                                            "options", "window", "help", "right", "userMenu", "plugins"}));
  // The JSON text is a quoted string with a capital F. It has the right type but no matching case,
  // hence dataCorrupted, while the bare number 3 below fails earlier as a typeMismatch.
  auto corrupted = failure<MenuID>(R"("Files")");
  EXPECT_EQ(corrupted.kind, Kind::dataCorrupted);
  EXPECT_NE(corrupted.debugDescription.find("MenuID"), std::string::npos);
  EXPECT_NE(corrupted.debugDescription.find("Files"), std::string::npos);
  EXPECT_EQ(failure<MenuID>("3").kind, Kind::typeMismatch);
}

TEST(ToolbarGroupTest, RawValues) {
  EXPECT_FALSE(fromRaw<ToolbarGroup>("Trailing"));
  EXPECT_EQ(fromRaw<ToolbarGroup>("trailing"), ToolbarGroup::trailing);
  auto all = allCases<ToolbarGroup>();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.front(), ToolbarGroup::navigation);
  EXPECT_EQ(all.back(), ToolbarGroup::trailing);
  EXPECT_EQ(rawValue(ToolbarGroup::view), "view");
}

TEST(MenuAnchorTest, ReadingTaggedValues) {
  // The unknown key "unrelated" does not count towards the one-key rule, so this object still
  // holds exactly one case.
  auto after = decodeJSON<MenuAnchor>(Json::parse(R"({"after": {"_0": "files.copy"}, "unrelated": 1})"));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, MenuAnchor::after(CommandID::copy));

  // No key, two known keys and one unknown key all break the one-key rule. The last counts as zero
  // because only case names are counted. The path stays empty since the fault lies with the
  // outermost object.
  for (auto json : {R"({})", R"({"after": {"_0": "a"}, "before": {"_0": "b"}})", R"({"x": {}})"}) {
    auto error = failure<MenuAnchor>(json);
    EXPECT_EQ(error.kind, Kind::typeMismatch) << json;
    EXPECT_EQ(error.debugDescription, kInvalidKeys) << json;
    EXPECT_TRUE(error.codingPath.empty());
  }
  // A case without a payload still needs an object as its value, but what that object contains is
  // ignored; true in its place is a type mismatch.
  auto groupEnd = decodeJSON<MenuAnchor>(Json::parse(R"({"groupEnd": {"x": 1}})"));
  ASSERT_TRUE(groupEnd);
  EXPECT_EQ(*groupEnd, MenuAnchor::groupEnd());
  EXPECT_EQ(failure<MenuAnchor>(R"({"groupEnd": true})").kind, Kind::typeMismatch);
  auto missing = failure<MenuAnchor>(R"({"after": {}})");
  EXPECT_EQ(missing.kind, Kind::keyNotFound);
  // A missing key is not part of the path, which stops at the object that lacks it. A key that is
  // present with a wrong value is included, as in "before._0" below.
  EXPECT_EQ(missing.pathString(), "after");
  EXPECT_EQ(failure<MenuAnchor>(R"("groupEnd")").kind, Kind::typeMismatch);
  EXPECT_EQ(failure<MenuAnchor>(R"({"before": {"_0": 7}})").pathString(), "before._0");
}

TEST(MenuAnchorTest, RoundTripsEveryCase) {
  for (const auto& anchor : {MenuAnchor::groupStart(), MenuAnchor::groupEnd(), MenuAnchor::after(CommandID::copy),
                             MenuAnchor::before(CommandID("x.y"))}) {
    Json written = anchor;
    EXPECT_EQ(written.size(), 1u);
    EXPECT_EQ(decodeJSON<MenuAnchor>(written), anchor) << written.dump();
  }
  // Cases without a payload are written with an empty object, not as a bare string; the reading
  // test above shows that a bare string is refused.
  EXPECT_EQ(Json(MenuAnchor::groupStart()).dump(), R"({"groupStart":{}})");
  EXPECT_EQ(Json(MenuAnchor::before(CommandID::copy)).dump(), R"({"before":{"_0":"files.copy"}})");
  EXPECT_NE(MenuAnchor::after(CommandID::copy), MenuAnchor::before(CommandID::copy));
  EXPECT_FALSE(MenuAnchor::groupEnd().commandID());
}

TEST(MenuNodeTest, JSONForms) {
  // A command without its own title leaves the key out instead of writing null.
  EXPECT_EQ(Json(MenuNode::command(CommandID::copy)).dump(), R"({"command":{"_0":"files.copy"}})");
  EXPECT_EQ(Json(MenuNode::command(CommandID::copy, "Copy!")).dump(),
            R"({"command":{"_0":"files.copy","title":"Copy!"}})");
  EXPECT_EQ(Json(MenuNode::separator()).dump(), R"({"separator":{}})");
  EXPECT_EQ(Json(MenuNode::dynamic("recent")).dump(), R"({"dynamic":{"id":"recent"}})");
  // The "_2" key holds the children. It comes first in the text because nlohmann::json sorts
  // object keys by default and '_' (0x5F) precedes 'i' (0x69).
  EXPECT_EQ(Json(MenuNode::submenu("s", "Sub", {MenuNode::separator()})).dump(),
            R"({"submenu":{"_2":[{"separator":{}}],"id":"s","title":"Sub"}})");

  // Reading is more lenient than writing: an explicit null title equals no title.
  auto nullTitle = decodeJSON<MenuNode>(Json::parse(R"({"command": {"_0": "files.copy", "title": null}})"));
  ASSERT_TRUE(nullTitle);
  EXPECT_EQ(*nullTitle, MenuNode::command(CommandID::copy));
  // An empty child list is valid, but the list must be there: leaving out "_2" altogether is a
  // keyNotFound error below.
  auto empty = decodeJSON<MenuNode>(Json::parse(R"({"submenu": {"id": "s", "title": "S", "_2": []}})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, MenuNode::submenu("s", "S", {}));

  EXPECT_EQ(failure<MenuNode>(R"({"submenu": {"id": "s", "title": "S"}})").kind, Kind::keyNotFound);
  EXPECT_EQ(failure<MenuNode>(R"({"dynamic": {}})").kind, Kind::keyNotFound);
  EXPECT_EQ(failure<MenuNode>(R"({"command": {"_0": "x", "title": 3}})").pathString(), "command.title");
}

TEST(MenuNodeTest, DeepRoundTripAndCommands) {
  MenuNode tree = MenuNode::submenu("outer", "Outer",
                                    {MenuNode::command("a"), MenuNode::separator(),
                                     MenuNode::submenu("inner", "Inner", {MenuNode::command("b", "Bee")}),
                                     MenuNode::dynamic("d"), MenuNode::command("c")});
  // Commands are collected depth first in menu order, so "b" from the inner submenu lands between
  // "a" and "c". Separators and dynamic entries add nothing.
  EXPECT_EQ(tree.allCommands(), (std::vector<CommandID>{"a", "b", "c"}));
  EXPECT_FALSE(tree.commandID());
  EXPECT_EQ(MenuNode::command("a").commandID(), CommandID("a"));
  EXPECT_TRUE(MenuNode::separator().allCommands().empty());
  EXPECT_TRUE(MenuNode::dynamic("d").allCommands().empty());

  Json written = tree;
  auto read = decodeJSON<MenuNode>(written);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, tree);
  EXPECT_EQ(read->hash(), tree.hash());
  EXPECT_EQ(JSONValue::encoding(tree).decode<MenuNode>(), tree);

  // The title is part of a node's identity: having none differs from having one, and two different
  // titles differ.
  EXPECT_NE(MenuNode::command("a"), MenuNode::command("a", "A"));
  EXPECT_NE(MenuNode::command("a", "A"), MenuNode::command("a", "B"));
  // The same word in two encodings: é as one code point (C3 A9), and e followed by a combining
  // accent (65 CC 81). Titles compare by canonical equivalence, not by bytes.
  EXPECT_EQ(MenuNode::command("a", "caf\xC3\xA9"), MenuNode::command("a", "cafe\xCC\x81"));
  EXPECT_NE(MenuNode::submenu("s", "S", {MenuNode::command("a")}), MenuNode::submenu("s", "S", {}));
  std::unordered_set<MenuNode> set{tree, MenuNode::separator()};
  // The lookup uses a separately decoded copy, so it succeeds only if hashing and equality agree
  // over the whole tree.
  EXPECT_TRUE(set.contains(*read));
}

TEST(MenuContributionTest, RoundTripAndFailures) {
  MenuContribution contribution(MenuID::tools, "extras", MenuAnchor::after(CommandID::copy),
                                {MenuNode::command(CommandID::pack), MenuNode::separator()}, -5);
  Json written = contribution;
  EXPECT_EQ(written.size(), 5u);
  EXPECT_EQ(written["order"], -5);
  EXPECT_EQ(written["menu"], "tools");
  EXPECT_EQ(decodeJSON<MenuContribution>(written), contribution);

  // The order has no default when reading; a contribution without it is rejected.
  Json withoutOrder = written;
  withoutOrder.erase("order");
  auto missing = decodeJSON<MenuContribution>(withoutOrder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::keyNotFound);
  // A number with a fraction is refused rather than rounded, whereas 7.0 further down is accepted
  // as 7.
  Json fractional = written;
  fractional["order"] = 2.5;
  EXPECT_FALSE(decodeJSON<MenuContribution>(fractional));
  Json nullGroup = written;
  nullGroup["group"] = nullptr;
  // Null in a required field is reported as valueNotFound, distinct from the keyNotFound of an
  // absent key.
  EXPECT_EQ(decodeJSON<MenuContribution>(nullGroup).error().kind, Kind::valueNotFound);
  Json whole = written;
  whole["order"] = 7.0;
  EXPECT_EQ(decodeJSON<MenuContribution>(whole)->order, 7);

  // One bad child deep inside fails the whole contribution, and the path says where.
  Json deep = Json::parse(R"({"menu": "tools", "group": "g", "anchor": {"groupStart": {}}, "order": 1,
      "nodes": [{"separator": {}}, {"submenu": {"id": "s", "title": "S", "_2": [{"command": {}, "separator": {}}]}}]})");
  auto error = decodeJSON<MenuContribution>(deep);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().debugDescription, kInvalidKeys);
  EXPECT_EQ(error.error().pathString(), "nodes[1].submenu._2[0]");
  EXPECT_NE(error.error().description().find("nodes[1].submenu._2[0]"), std::string::npos);
  // With one key left the child passes the one-key rule, and the next fault shows: its command
  // object is empty, so the path grows by ".command".
  deep["nodes"][1]["submenu"]["_2"][0].erase("separator");
  EXPECT_EQ(decodeJSON<MenuContribution>(deep).error().pathString(), "nodes[1].submenu._2[0].command");
  deep["nodes"][1]["submenu"]["_2"][0]["command"]["_0"] = "ok";
  EXPECT_TRUE(decodeJSON<MenuContribution>(deep));
  deep["menu"] = "Tools";
  EXPECT_EQ(decodeJSON<MenuContribution>(deep).error().kind, Kind::dataCorrupted);
}

TEST(ToolbarContributionTest, RoundTrip) {
  ToolbarContribution button(CommandID::refresh, "arrow.clockwise", "Refresh", ToolbarGroup::trailing, 3);
  Json written = button;
  // Compared as parsed values, so neither key order nor spacing matters here.
  EXPECT_EQ(written, Json::parse(R"({"command": "navigation.refresh", "symbol": "arrow.clockwise",
                                     "tooltip": "Refresh", "group": "trailing", "order": 3})"));
  EXPECT_EQ(decodeJSON<ToolbarContribution>(written), button);
  written["group"] = "Trailing";
  EXPECT_EQ(decodeJSON<ToolbarContribution>(written).error().pathString(), "group");
  written.erase("group");
  EXPECT_EQ(decodeJSON<ToolbarContribution>(written).error().kind, Kind::keyNotFound);
  EXPECT_NE(button, ToolbarContribution(CommandID::refresh, "arrow.clockwise", "Refresh", ToolbarGroup::trailing, 4));
}

}  // namespace
}  // namespace sorvex
