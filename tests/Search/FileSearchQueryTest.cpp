/*
 * Pins down the small value types behind a search: when a query counts as having content, how it
 * is summarised and compared, which words name a scope, and what errors and fresh progress say.
 * Tables drive the cases with several inputs. Nothing is searched, so "/tmp" serves only as a root
 * value.
 */
#include "SorvexCore/Search/FileSearchQuery.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "SearchTestSupport.h"

namespace sorvex {
namespace {

using testing::plainQuery;

TEST(FileSearchQueryTest, SummaryAndContent) {
  struct Row {
    std::string mask;
    std::optional<std::string> content;
    bool hasContent;
    std::string summary;
  };
  // An empty mask is shown as "*", but a mask of two blanks is kept as typed, which gives three
  // spaces before "containing". Empty content counts as none; a single blank is content.
  const std::vector<Row> rows = {
      {"", std::nullopt, false, "*"},
      {"", "abc", true, "* containing \"abc\""},
      {"*.txt", "", false, "*.txt"},
      {"  ", " ", true, "   containing \" \""},
  };
  for (const auto& row : rows) {
    auto query = plainQuery("/tmp", row.mask);
    query.contentText = row.content;
    EXPECT_EQ(query.hasContent(), row.hasContent) << row.summary;
    EXPECT_EQ(query.summary(), row.summary);
  }
}

TEST(FileSearchQueryTest, EveryFieldCounts) {
  auto a = plainQuery("/tmp");
  auto b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashValue(), b.hashValue());
  b.scope = SearchScope::folder;
  EXPECT_NE(a, b);
  // Back to equality first, so that the date alone makes the next difference.
  b = a;
  b.modifiedAfter = Date{};
  EXPECT_NE(a, b);
}

TEST(FileSearchQueryTest, ScopeWords) {
  // Case is ignored but blanks are not trimmed: "This" is accepted, " folder" is not. The empty
  // word means subfolders.
  const std::vector<std::pair<std::string, std::optional<SearchScope>>> rows = {
      {"folder", SearchScope::folder},      {"This", SearchScope::folder},          {"thisfolder", SearchScope::folder},
      {"Subfolders", SearchScope::subfolders}, {"", SearchScope::subfolders},       {"recursive", SearchScope::subfolders},
      {"tree", SearchScope::subfolders},    {"DISK", SearchScope::volume},          {"volume", SearchScope::volume},
      {"mac", SearchScope::mac},            {"computer", SearchScope::mac},         {"spotlight", SearchScope::mac},
      {"global", SearchScope::mac},         {"all", SearchScope::mac},              {"both", SearchScope::bothPanels},
      {"bothPanels", SearchScope::bothPanels}, {"panels", SearchScope::bothPanels}, {" folder", std::nullopt},
      {"this folder", std::nullopt},        {"everywhere", std::nullopt},
  };
  for (const auto& [text, scope] : rows) EXPECT_EQ(parseSearchScope(text), scope) << "'" << text << "'";
}

TEST(FileSearchQueryTest, ScopeTitlesAndRawValues) {
  const std::vector<std::tuple<SearchScope, std::string, std::string>> rows = {
      {SearchScope::folder, "folder", "This folder"},
      {SearchScope::subfolders, "subfolders", "This folder and subfolders"},
      {SearchScope::volume, "volume", "Volume"},
      {SearchScope::mac, "mac", "Whole Mac (Spotlight)"},
      {SearchScope::bothPanels, "both", "Both panels"},
  };
  // A scope added without a row here fails at this count.
  ASSERT_EQ(allCases<SearchScope>().size(), rows.size());
  for (const auto& [scope, raw, label] : rows) {
    EXPECT_EQ(rawValue(scope), raw);
    EXPECT_EQ(title(scope), label);
    EXPECT_EQ(fromRaw<SearchScope>(raw), scope);
    nlohmann::json json = scope;
    EXPECT_EQ(json, raw);
    EXPECT_EQ(json.get<SearchScope>(), scope);
  }
  // The raw form is stricter than the typed one: parseSearchScope takes "bothPanels", while
  // fromRaw and JSON take only "both".
  EXPECT_EQ(fromRaw<SearchScope>("bothPanels"), std::nullopt);
  EXPECT_THROW(nlohmann::json("bothPanels").get<SearchScope>(), nlohmann::json::exception);
}

TEST(FileSearchQueryTest, ErrorTexts) {
  EXPECT_EQ(FileSearchError::invalidRegex("a(").description(), "Invalid regular expression: a(");
  // Blanks and non-ASCII letters of the path appear unquoted and unescaped.
  EXPECT_EQ(FileSearchError::rootNotFound("/tmp/a b/ü").description(), "Folder not found: /tmp/a b/ü");
  EXPECT_EQ(FileSearchError::spotlight("x").description(), "Spotlight search failed: x");
  EXPECT_EQ(FileSearchError::cancelled().description(), "Search cancelled.");
}

TEST(FileSearchQueryTest, FreshProgress) {
  FileSearchProgress progress;
  EXPECT_EQ(progress.scannedItems, 0);
  EXPECT_TRUE(progress.engine.empty());
  EXPECT_FALSE(progress.note.has_value());
}

}  // namespace
}  // namespace sorvex
