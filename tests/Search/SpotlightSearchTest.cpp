/*
 * Tests the two halves of a Spotlight search: the query text built from a mask and a content
 * string, and the life of a running search. The second half replaces Spotlight with a backend that
 * delivers batches of paths from its own thread. Callbacks record into a shared outcome and signal
 * a semaphore, which the test waits on before it looks at the result. The backend is set for the
 * whole process, so each of these tests sets the one it needs, and those that install a fake clear
 * it at the end.
 */
#include "SorvexCore/Search/SpotlightSearch.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "SearchTestSupport.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/MainQueue.h"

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
  // The query may find too much but should not lose a file. So "?" widens to "*", "tag:" and
  // "GIT:" parts are dropped, and a single "*" among the masks removes the limit on names. Content
  // is split into words, each matched as a prefix; a regular expression, or "++" with no word in
  // it, leaves only the clause for text files. Quotes and backslashes keep an escape. In the
  // suffixes, c ignores case and d ignores accents.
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
  // Punctuation and spaces separate words, while letters outside ASCII stay part of them.
  EXPECT_EQ(SpotlightSearch::contentWords(query), (std::vector<std::string>{"Grüße", "東京"}));
  EXPECT_TRUE(SpotlightSearch::queryUsesContent(query));
  query.contentText = "++";
  // Content without a single word cannot be looked up in the index, so the query does not count as
  // using it.
  EXPECT_FALSE(SpotlightSearch::queryUsesContent(query));
}

// What the callbacks saw. They hold it through a shared pointer and may run on another thread, so
// the lists are touched only under the lock.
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
  ASSERT_TRUE(runMainUntil([&] { return weak.expired(); }, testing::kPatience));
  std::lock_guard lock(outcome->lock);
  // By now the late cancel has run, so a second completion would show up here.
  ASSERT_EQ(outcome->completions.size(), 1u);
  EXPECT_EQ(outcome->completions[0].error().description(), "Spotlight search failed: Spotlight did not start the query");
}

// Hands over the given batches from a thread of its own, then ends.
struct ThreadBackend {
  std::vector<std::vector<std::string>> batches;
  // Shared because backend() copies the whole struct and each query copies the pointer; the test
  // still reads the same counter.
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);

  SpotlightBackend backend() const {
    // Captures a copy of the struct, so the backend may outlive the ThreadBackend it came from, as
    // it does where that is a temporary.
    return [*this](const std::string&, const std::vector<std::filesystem::path>&, auto onPaths, auto onEnd) {
      struct Query : SpotlightQuery {
        std::shared_ptr<std::atomic<int>> stops;
        void stop() override { ++*stops; }
      };
      // The thread starts before the query object is returned, so paths and even the end can
      // arrive while start is still in progress. It is detached and therefore owns copies of all
      // it uses.
      std::thread([batches = batches, onPaths, onEnd] {
        for (const auto& batch : batches) onPaths(batch);
        // No value here means the query ended without an error.
        onEnd(std::nullopt);
      }).detach();
      auto query = std::make_unique<Query>();
      query->stops = stops;
      return query;
    };
  }
};

TEST(SpotlightSearchTest, BatchesThenOneCompletionWithTheCount) {
  for (const auto& batches : std::vector<std::vector<std::vector<std::string>>>{
           {{"/a", "/b"}, {}, {"/c"}},
           {},
       }) {
    ThreadBackend fake{batches};
    SpotlightSearch::setBackend(fake.backend());
    auto outcome = std::make_shared<Outcome>();
    DispatchSemaphore done(0);
    auto search = SpotlightSearch::make("q", {"/"});
    int onPathsCalls = 0;
    search->start(
        [outcome, &onPathsCalls](std::vector<std::string> paths) {
          std::lock_guard lock(outcome->lock);
          ++onPathsCalls;
          outcome->paths.insert(outcome->paths.end(), paths.begin(), paths.end());
        },
        [outcome, &done](std::expected<std::int64_t, FileSearchError> result) {
          {
            std::lock_guard lock(outcome->lock);
            outcome->completions.push_back(result);
          }
          done.signal();
        });
    ASSERT_TRUE(done.wait(60));
    search->cancel();
    std::weak_ptr<SpotlightSearch> weak = search;
    search.reset();
    // Waits until nothing holds the search any more, so the late cancel and its cleanup are done
    // before the counts are read.
    ASSERT_TRUE(runMainUntil([&] { return weak.expired(); }, testing::kPatience));
    std::lock_guard lock(outcome->lock);
    ASSERT_EQ(outcome->completions.size(), 1u);
    const auto expected = batches.empty() ? std::vector<std::string>{} : std::vector<std::string>{"/a", "/b", "/c"};
    EXPECT_EQ(outcome->paths, expected);
    // Three batches but two calls: the empty one in the middle is not passed on.
    EXPECT_EQ(onPathsCalls, batches.empty() ? 0 : 2);
    EXPECT_EQ(outcome->completions[0].value(), static_cast<std::int64_t>(expected.size()));
    // The query has ended, been cancelled and been released, and still it must be stopped exactly
    // once.
    EXPECT_EQ(*fake.stops, 1);
  }
  SpotlightSearch::setBackend(nullptr);
}

TEST(SpotlightSearchTest, CancelledBeforeItStarted) {
  SpotlightSearch::setBackend(ThreadBackend{{{"/a"}}}.backend());
  auto search = SpotlightSearch::make("q", {});
  // Cancelled before start, the search must still complete, with an error, and hand over no paths
  // although the backend has "/a" ready.
  search->cancel();
  DispatchSemaphore done(0);
  std::optional<std::expected<std::int64_t, FileSearchError>> result;
  search->start([](std::vector<std::string>) { ADD_FAILURE(); },
                [&](std::expected<std::int64_t, FileSearchError> r) {
                  // Written without a lock: the test reads the result only after the semaphore has
                  // been signalled.
                  result = r;
                  done.signal();
                });
  ASSERT_TRUE(done.wait(60));
  EXPECT_EQ(result->error().description(), "Search cancelled.");
  SpotlightSearch::setBackend(nullptr);
}

}  // namespace
}  // namespace sorvex
