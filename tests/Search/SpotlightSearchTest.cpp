#include "SorvexCore/Search/SpotlightSearch.h"

#include <gtest/gtest.h>

#include "SearchTestSupport.h"
#include "SorvexCore/Platform/Dispatch.h"

namespace sorvex {
namespace {

using testing::plainQuery;

TEST(SpotlightSearchTest, QueryText) {
  struct Row {
    std::string mask;
    std::optional<std::string> content;
    bool isRegex;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"*.jpg", std::nullopt, false, R"(kMDItemFSName == "*.jpg"c)"},
      {"*.png; *.gif", std::nullopt, false, R"((kMDItemFSName == "*.png"c || kMDItemFSName == "*.gif"c))"},
      {"*", "hello world", false, R"(kMDItemTextContent == "hello*"cd && kMDItemTextContent == "world*"cd)"},
      {"*.txt", "hello", false,
       R"(kMDItemFSName == "*.txt"c && (kMDItemTextContent == "hello*"cd || kMDItemContentTypeTree == "public.text"))"},
      {"*.txt", "hello world", false,
       R"(kMDItemFSName == "*.txt"c && ((kMDItemTextContent == "hello*"cd && kMDItemTextContent == "world*"cd) || kMDItemContentTypeTree == "public.text"))"},
      {"", "a.*b", true, R"(kMDItemContentTypeTree == "public.text")"},
      {"", std::nullopt, false, R"(kMDItemFSName == "*")"},
      {"file?.txt;tag:Red", std::nullopt, false, R"(kMDItemFSName == "file*.txt"c)"},
      {"a\"b", std::nullopt, false, R"(kMDItemFSName == "a\"b"c)"},
      {"*;*.txt", std::nullopt, false, R"(kMDItemFSName == "*")"},
      {"tag:Red", std::nullopt, false, R"(kMDItemFSName == "*")"},
      {"a\\b", std::nullopt, false, R"(kMDItemFSName == "a\\b"c)"},
      {"", "foo-bar", false, R"(kMDItemTextContent == "foo*"cd && kMDItemTextContent == "bar*"cd)"},
      {"", "++", false, R"(kMDItemContentTypeTree == "public.text")"},
      {"GIT:modified | x", "", false, R"(kMDItemFSName == "x"c)"},
  };
  for (const auto& row : rows) {
    auto query = plainQuery("/", row.mask);
    query.contentText = row.content;
    query.contentIsRegex = row.isRegex;
    EXPECT_EQ(SpotlightSearch::queryString(query), row.text) << row.mask;
  }
  auto query = plainQuery("/");
  query.contentText = "Grüße, 東京";
  EXPECT_EQ(SpotlightSearch::contentWords(query), (std::vector<std::string>{"Grüße", "東京"}));
  EXPECT_TRUE(SpotlightSearch::queryUsesContent(query));
  query.contentText = "++";
  EXPECT_FALSE(SpotlightSearch::queryUsesContent(query));
}

struct Outcome {
  std::mutex lock;
  std::vector<std::expected<std::int64_t, FileSearchError>> completions;
  std::vector<std::string> paths;
};

TEST(SpotlightSearchTest, WithoutABackendTheQueryDoesNotStart) {
  SpotlightSearch::setBackend(nullptr);
  auto outcome = std::make_shared<Outcome>();
  DispatchSemaphore done(0);
  auto search = SpotlightSearch::make("kMDItemFSName == \"*\"", {});
  search->start([outcome](std::vector<std::string>) { ADD_FAILURE(); },
                [outcome, &done](std::expected<std::int64_t, FileSearchError> result) {
                  std::lock_guard lock(outcome->lock);
                  outcome->completions.push_back(result);
                  done.signal();
                });
  ASSERT_TRUE(done.wait(60));
  // A cancel after the end calls nothing; the queued cancel holds the search until it has run.
  search->cancel();
  std::weak_ptr<SpotlightSearch> weak = search;
  search.reset();
  ASSERT_TRUE(runMainUntil([&] { return weak.expired(); }, 60));
  std::lock_guard lock(outcome->lock);
  ASSERT_EQ(outcome->completions.size(), 1u);
  EXPECT_EQ(outcome->completions[0].error().description(), "Spotlight search failed: Spotlight did not start the query");
}

}  // namespace
}  // namespace sorvex
