/*
 * Checks the log of agent calls: how many entries it keeps, how it numbers them, how it shortens
 * what a client sends and how it announces changes. The tests record calls through
 * AgentActivityLog::record and read them back with entries, recent or an entry's json; summarize
 * is also tested alone, without a log. Several tests make their own log, while one uses the shared
 * log and therefore clears it before and after. The announcement test depends on the main queue
 * standing still until the test runs it.
 */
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

// A successful call without arguments or message, so that entries differ in their tool and id.
void recordCall(AgentActivityLog& log, std::string tool) { log.record("client 1", std::move(tool), "", true, std::nullopt, 0.01); }

TEST(AgentActivityLogTest, KeepsTheNewestUpToItsCapacity) {
  // A capacity below one counts as one, so the log can hold the latest call.
  for (std::int64_t capacity : {0, -5}) {
    auto log = std::make_shared<AgentActivityLog>(capacity);
    EXPECT_EQ(log->capacity(), 1u);
    recordCall(*log, "a");
    recordCall(*log, "b");
    ASSERT_EQ(log->count(), 1u);
    EXPECT_EQ(log->entries()[0].tool, "b");
    // Ids count the calls recorded, not the entries held: the first call took id 1 although it has
    // been pushed out.
    EXPECT_EQ(log->entries()[0].id, 2);
  }
}

TEST(AgentActivityLogTest, SharedLogPushesOutTheOldestPastFiveHundred) {
  auto& log = *AgentActivityLog::shared();
  // Calls recorded earlier in the process may still be in the shared log and would shift the
  // expected names.
  log.clear();
  for (int i = 0; i < 501; ++i) recordCall(log, "t" + std::to_string(i));
  auto entries = log.entries();
  ASSERT_EQ(log.count(), 500u);
  // 501 calls, t0 to t500, are one more than fits, so t0 is gone.
  EXPECT_EQ(entries.front().tool, "t1");
  EXPECT_EQ(entries.back().tool, "t500");
  // Compares the distance between ids, since earlier use of the shared log decides where they
  // start.
  EXPECT_EQ(entries.back().id - entries.front().id, 499);
  log.clear();
}

TEST(AgentActivityLogTest, IdsSurviveClearAndRecentIsOldestFirst) {
  auto log = std::make_shared<AgentActivityLog>(10);
  for (int i = 0; i < 5; ++i) recordCall(*log, "t" + std::to_string(i));
  // Asking for more than the log holds gives all five entries, not an error.
  auto recent = log->recent(20);
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_EQ(recent.front().id, 1);
  // The limit picks the newest entries but keeps their order: t3 comes before t4.
  EXPECT_EQ(log->recent(2).front().tool, "t3");
  EXPECT_TRUE(log->recent(0).empty());
  EXPECT_TRUE(log->recent(-3).empty());
  log->clear();
  EXPECT_EQ(log->count(), 0u);
  recordCall(*log, "after");
  // Clearing does not restart the numbering: ids 1 to 5 were used, so the next is 6.
  EXPECT_EQ(log->entries()[0].id, 6);
}

TEST(AgentActivityLogTest, SummarizeExamples) {
  const std::string text80(80, 'x');
  // "e" with a combining acute accent is one character of two scalars.
  std::string text81;
  for (int i = 0; i < 76; ++i) text81 += 'y';
  // 76 + 1 + 4 makes 81 characters, one over the limit of 80. The cut keeps 77 characters and adds
  // the ellipsis, and it must not separate the "e" from its accent.
  text81 += "e\u0301";
  for (int i = 0; i < 4; ++i) text81 += 'z';
  // Characters of 63 bytes each, as many as fit whole; characters of 201 bytes, of which only as
  // many are kept as fit in the bytes a text may keep; and a path of megabytes.
  std::string accents, eighty, path = "/";
  // 31 accents of two bytes and the "e" make 63 bytes. Eighty such characters take 5040 bytes,
  // which is within 5120, so the text stays whole.
  for (int i = 0; i < 31; ++i) accents += "\u0301";
  for (int i = 0; i < 80; ++i) eighty += "e" + accents;
  const std::string eightyOne = eighty + "e" + accents;
  std::string seventySeven;
  for (int i = 0; i < 77; ++i) seventySeven += "e" + accents;
  std::string wideCharacter = "e", wide, fitting;
  // 100 accents of two bytes and the "e" make 201 bytes. A 26th character would bring the text to
  // 5226 bytes, so here the byte bound cuts before the character limit does.
  for (int i = 0; i < 100; ++i) wideCharacter += "\u0301";
  for (int i = 0; i < 80; ++i) wide += wideCharacter;
  for (int i = 0; i < 25; ++i) fitting += wideCharacter;  // 25 × 201 bytes and "…" fit in 5120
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
      {{{"t", wide}}, "t=\"" + fitting + "\u2026\""},
      {{{"t", path}}, "t=\"" + path.substr(0, 77) + "\u2026\""},
  };
  // The expected texts list keys in sorted order, as json objects store them, show true as 1, and
  // leave quotes and newlines unescaped. Lists show three items and then the number left out, at
  // inner levels too.
  for (const auto& c : cases) EXPECT_EQ(AgentActivityLog::summarize(c.arguments), c.expected) << c.arguments.dump();
}

TEST(AgentActivityLogTest, LongSummaryIsCutToTwoHundredForty) {
  json arguments;
  // Each value is first cut to 77 characters and an ellipsis, so a pair such as a="…" takes 82
  // characters. Eight pairs and seven spaces make 663, far over the limit for the whole summary.
  for (char key = 'a'; key <= 'h'; ++key) arguments[std::string(1, key)] = std::string(100, key);
  std::string summary = AgentActivityLog::summarize(arguments);
  EXPECT_TRUE(summary.ends_with("\u2026"));
  // The ellipsis counts towards the 240 characters.
  EXPECT_EQ(unicode::graphemeCount(summary), 240u);
}

// What a client sends is kept for as long as 500 calls: its bytes are bounded per entry, however
// long the texts, and what is kept is valid text.
TEST(AgentActivityLogTest, KeptTextsAreBoundedInBytesWhateverTheClientSends) {
  auto log = std::make_shared<AgentActivityLog>(500);
  const std::string client(1 << 20, 'c');
  const std::string hugeMessage = "No such file: /" + std::string(32 << 20, 'm');
  // A single character of 2,000,001 bytes: a limit that counted characters alone would keep it
  // whole.
  const std::string accents = [] {
    std::string text = "e";
    for (int i = 0; i < 1'000'000; ++i) text += "\u0301";
    return text;
  }();
  for (int i = 0; i < 500; ++i) {
    std::string_view message = i < 3 ? hugeMessage : i < 6 ? accents : std::string_view(client).substr(0, 4096);
    // After the one-byte "e" each accent takes two bytes, so cutting at an even length halves the
    // last accent. The log is therefore given text that is not valid UTF-8.
    log->record(client, std::string_view(accents).substr(0, 4096), std::string_view(accents).substr(0, 65536), false,
                message, 0.01);
  }
  std::size_t held = 0;
  for (const auto& entry : log->entries()) {
    for (const std::string* text : {&entry.client, &entry.tool, &entry.arguments, &*entry.message}) {
      held += text->size();
      EXPECT_TRUE(unicode::isValidUTF8(*text));
      // Most messages are 4096 bytes and fit whole, so an ellipsis can't be expected of them.
      if (text != &*entry.message) {
        EXPECT_TRUE(text->ends_with("\u2026"));
      }
    }
    EXPECT_LE(entry.client.size(), 1024u);
    EXPECT_LE(entry.message->size(), 16u * 1024);
  }
  ASSERT_EQ(log->count(), 500u);
  // The bounds for client, tool, arguments and message add up to 33,792 bytes per entry, or
  // 16,896,000 for 500 entries.
  EXPECT_LT(held, 500u * (1024 + 1024 + 240 * 64 + 16 * 1024));
  const auto first = log->entries().front();
  // Takes off the three bytes of the ellipsis; the rest must be the unchanged start of the
  // message.
  EXPECT_TRUE(hugeMessage.starts_with(first.message->substr(0, first.message->size() - 3)));
  // The cut must also use nearly all the room, not merely stay below the bound.
  EXPECT_GT(first.message->size(), 16u * 1024 - 8);
  // A character longer than a text may keep is left out whole.
  EXPECT_EQ(*log->entries()[4].message, "\u2026");
}

TEST(AgentActivityLogTest, IllFormedTextsAreKeptAsValidText) {
  // Cut within a character of four bytes, a stray continuation byte, a lead byte without its
  // continuation, bytes that are never UTF-8: within and past the bound.
  std::string emoji;
  // 4097 emoji of four bytes and half of another make 16,390 bytes, over the bound of 16,384.
  // Keeping 4096 would leave no room for the three-byte ellipsis, so 4095 are kept, 16,383 bytes
  // in all.
  for (int i = 0; i < 5000; ++i) emoji += "\U0001F600";
  struct Case {
    std::string text;
    std::string kept;  // what a message keeps, when it is not the text itself
  };
  const Case cases[] = {
      {emoji.substr(0, 4097 * 4 + 2), emoji.substr(0, 4095 * 4) + "\u2026"},
      {"ok \x80 then \xE2\x82", "ok \uFFFD then \uFFFD"},
      {"\xFF\xFE name \xC0\xAF", "\uFFFD\uFFFD name \uFFFD\uFFFD"},
      {std::string(16 * 1024 - 1, 'a') + "\xF0\x9F", std::string(16 * 1024 - 3, 'a') + "\u2026"},
      {"plain \u00e9 text", "plain \u00e9 text"},
  };
  auto log = std::make_shared<AgentActivityLog>(10);
  for (const auto& c : cases) {
    log->record(c.text, c.text, c.text, false, c.text, 0);
    const auto entry = log->entries().back();
    // In the fourth case, 16,383 letters and two stray bytes are one byte too long, so 16,381
    // letters and the ellipsis fill the bound exactly.
    EXPECT_EQ(*entry.message, c.kept) << c.text.size();
    for (const std::string* text : {&entry.client, &entry.tool, &entry.arguments})
      EXPECT_TRUE(unicode::isValidUTF8(*text)) << c.text.size();
    // By default dump throws on a string that is not valid UTF-8, so one badly kept text would
    // make the entry impossible to send.
    EXPECT_TRUE(entry.json().dump().size() > 0);
  }
  EXPECT_TRUE(unicode::isValidUTF8(AgentActivityLog::summarize(json{{"p", emoji}})));
}

TEST(AgentActivityLogTest, EntryJSON) {
  AgentActivityLog::Entry entry{3, dateFromSecondsSince1970(1714558830.75), "sdk", "copy_files", "paths=[]", false,
                                "The user cancelled.", 0.0025};
  // The time loses its fraction of a second, while the duration is rounded: 2.5 ms becomes 3 and,
  // further down, 0.4 ms becomes 0.
  EXPECT_EQ(entry.json(), (json{{"time", "2024-05-01T10:20:30Z"},
                                {"client", "sdk"},
                                {"tool", "copy_files"},
                                {"arguments", "paths=[]"},
                                {"ok", false},
                                {"duration_ms", 3},
                                {"message", "The user cancelled."}}));
  entry.message.reset();
  entry.duration = 0.0004;
  // Without a message the key is left out rather than set to null.
  EXPECT_FALSE(entry.json().contains("message"));
  EXPECT_EQ(entry.json()["duration_ms"], 0);
}

TEST(AgentActivityLogTest, ChangesAreAnnouncedOnTheMainThread) {
  auto log = std::make_shared<AgentActivityLog>(5);
  int onMain = 0;
  bool offMain = false;
  auto token = NotificationCenter::shared().addObserver(
      std::string(AgentActivityLog::didChange), nullptr, [&](const Notification& note) {
        // Another log posts under the same name, so the sender tells them apart.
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
  // The main thread is blocked here and runs no queue, so join returns only if record does not
  // wait for its announcement to be delivered.
  background.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(onMain, 1);  // not yet: it waits for the main queue
  EXPECT_TRUE(runMainUntil([&] { return onMain == 2; }, testing::kPatience));
  log->clear();
  // Clearing is announced too, and at once when called on the main thread.
  EXPECT_EQ(onMain, 3);
  EXPECT_FALSE(offMain);
}

}  // namespace
}  // namespace sorvex
