#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SorvexCore/Agent/AgentActivityLog.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/NotificationCenter.h"
#include "Support/MainQueue.h"

namespace sorvex {
namespace {

using nlohmann::json;

void recordCall(AgentActivityLog& log, std::string tool) { log.record("client 1", std::move(tool), "", true, std::nullopt, 0.01); }

TEST(AgentActivityLogTest, KeepsTheNewestUpToItsCapacity) {
  for (std::int64_t capacity : {0, -5}) {
    auto log = std::make_shared<AgentActivityLog>(capacity);
    EXPECT_EQ(log->capacity(), 1u);
    recordCall(*log, "a");
    recordCall(*log, "b");
    ASSERT_EQ(log->count(), 1u);
    EXPECT_EQ(log->entries()[0].tool, "b");
    EXPECT_EQ(log->entries()[0].id, 2);
  }
}

TEST(AgentActivityLogTest, SharedLogPushesOutTheOldestPastFiveHundred) {
  auto& log = *AgentActivityLog::shared();
  log.clear();
  for (int i = 0; i < 501; ++i) recordCall(log, "t" + std::to_string(i));
  auto entries = log.entries();
  ASSERT_EQ(log.count(), 500u);
  EXPECT_EQ(entries.front().tool, "t1");
  EXPECT_EQ(entries.back().tool, "t500");
  EXPECT_EQ(entries.back().id - entries.front().id, 499);
  log.clear();
}

TEST(AgentActivityLogTest, IdsSurviveClearAndRecentIsOldestFirst) {
  auto log = std::make_shared<AgentActivityLog>(10);
  for (int i = 0; i < 5; ++i) recordCall(*log, "t" + std::to_string(i));
  auto recent = log->recent(20);
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_EQ(recent.front().id, 1);
  EXPECT_EQ(log->recent(2).front().tool, "t3");
  EXPECT_TRUE(log->recent(0).empty());
  EXPECT_TRUE(log->recent(-3).empty());
  log->clear();
  EXPECT_EQ(log->count(), 0u);
  recordCall(*log, "after");
  EXPECT_EQ(log->entries()[0].id, 6);
}

TEST(AgentActivityLogTest, SummarizeExamples) {
  const std::string text80(80, 'x');
  // "e" with a combining acute accent is one character of two scalars.
  std::string text81;
  for (int i = 0; i < 76; ++i) text81 += 'y';
  text81 += "e\u0301";
  for (int i = 0; i < 4; ++i) text81 += 'z';
  // Characters of many bytes each, more than a look at the text's start tells apart; and a path
  // of megabytes.
  std::string accents, eighty, path = "/";
  for (int i = 0; i < 100; ++i) accents += "\u0301";
  for (int i = 0; i < 80; ++i) eighty += "e" + accents;
  const std::string eightyOne = eighty + "e" + accents;
  std::string seventySeven;
  for (int i = 0; i < 77; ++i) seventySeven += "e" + accents;
  for (int i = 0; i < 250'000; ++i) path += "sub/../";
  struct Case {
    json arguments;
    std::string expected;
  };
  const Case cases[] = {
      {{{"recursive", true}, {"path", "/tmp"}}, R"(path="/tmp" recursive=1)"},
      {{{"paths", {"a", "b", "c", "d", "e"}}}, R"(paths=["a", "b", "c", +2])"},
      {{{"paths", json::array({"a", "b", "c"})}}, R"(paths=["a", "b", "c"])"},
      {{{"paths", json::array()}}, "paths=[]"},
      {{{"nested", json::array({json::array({1, 2, 3, 4}), nullptr})}}, "nested=[[1, 2, 3, +1], null]"},
      {{{"n", 12}, {"x", 2.5}, {"off", false}, {"none", nullptr}}, "n=12 none=null off=0 x=2.5"},
      {{{"o", {{"b", "/x"}, {"a", 1}}}}, R"(o={"a":1,"b":"/x"})"},
      {{{"q", "say \"hi\"\n"}}, "q=\"say \"hi\"\n\""},
      {json::object(), ""},
      {{{"t", text80}}, "t=\"" + text80 + "\""},
      {{{"t", text81}}, "t=\"" + std::string(76, 'y') + "e\u0301\u2026\""},
      {{{"t", eighty}}, "t=\"" + eighty + "\""},
      {{{"t", eightyOne}}, "t=\"" + seventySeven + "\u2026\""},
      {{{"t", path}}, "t=\"" + path.substr(0, 77) + "\u2026\""},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentActivityLog::summarize(c.arguments), c.expected) << c.arguments.dump();
}

TEST(AgentActivityLogTest, LongSummaryIsCutToTwoHundredForty) {
  json arguments;
  for (char key = 'a'; key <= 'h'; ++key) arguments[std::string(1, key)] = std::string(100, key);
  std::string summary = AgentActivityLog::summarize(arguments);
  EXPECT_TRUE(summary.ends_with("\u2026"));
  EXPECT_EQ(unicode::graphemeCount(summary), 240u);
}

TEST(AgentActivityLogTest, EntryJSON) {
  AgentActivityLog::Entry entry{3, dateFromSecondsSince1970(1714558830.75), "sdk", "copy_files", "paths=[]", false,
                                "The user cancelled.", 0.0025};
  EXPECT_EQ(entry.json(), (json{{"time", "2024-05-01T10:20:30Z"},
                                {"client", "sdk"},
                                {"tool", "copy_files"},
                                {"arguments", "paths=[]"},
                                {"ok", false},
                                {"duration_ms", 3},
                                {"message", "The user cancelled."}}));
  entry.message.reset();
  entry.duration = 0.0004;
  EXPECT_FALSE(entry.json().contains("message"));
  EXPECT_EQ(entry.json()["duration_ms"], 0);
}

TEST(AgentActivityLogTest, ChangesAreAnnouncedOnTheMainThread) {
  auto log = std::make_shared<AgentActivityLog>(5);
  int onMain = 0;
  bool offMain = false;
  auto token = NotificationCenter::shared().addObserver(
      std::string(AgentActivityLog::didChange), nullptr, [&](const Notification& note) {
        if (std::any_cast<AgentActivityLog*>(note.object) != log.get()) return;
        if (isMainThread()) ++onMain; else offMain = true;
      });
  recordCall(*log, "here");
  EXPECT_EQ(onMain, 1);  // at once, before record returns
  std::atomic<bool> returned = false;
  std::thread background([&] {
    recordCall(*log, "there");
    returned = true;
  });
  background.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(onMain, 1);  // not yet: it waits for the main queue
  EXPECT_TRUE(runMainUntil([&] { return onMain == 2; }, testing::kPatience));
  log->clear();
  EXPECT_EQ(onMain, 3);
  EXPECT_FALSE(offMain);
}

}  // namespace
}  // namespace sorvex
