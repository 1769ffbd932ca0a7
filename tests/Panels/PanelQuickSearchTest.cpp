/*
 * Covers searching a panel by typing: keys build up a text, the cursor goes to a matching entry,
 * and the text expires after a pause. A manual clock replaces the shared one, so the pauses are
 * exact and no test waits. Tests type keys, advance the clock, and compare text, cursor and posted
 * changes. A cursor change is posted before the quickSearch change, and just when the cursor
 * really moves.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Panels/PanelFixture.h"

namespace sorvex::panels_test {
namespace {

class PanelQuickSearchTest : public PanelTest {
 protected:
  // The panel's timeout is measured on the shared clock, so the manual one must be in place before
  // a test types its first key.
  void SetUp() override { Clock::setShared(clock); }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

// Apple, banana, Cherry in name order.
std::shared_ptr<PanelModel> fruitPanel() {
  auto panel = PanelModel::make(kFolder, kByName, false);
  // Given out of order so that the panel's own sort decides: Apple 0, banana 1, Cherry 2. Letter
  // case is ignored, as by byte value Cherry would come before banana.
  Access::show(*panel, {entry("Cherry"), entry("banana"), entry("Apple")});
  return panel;
}

TEST_F(PanelQuickSearchTest, TypedKeys) {
  // The literal is split because a hex escape takes in as many hex digits as follow, and the "c"
  // of "clair" is one.
  const std::string eclairUpper = "\xC3\x89" "clair";  // Éclair
  const struct {
    std::string label;
    std::vector<FileItem> items;  // empty: the fruit
    std::int64_t cursorBefore;
    std::string priorText;
    std::vector<std::string> keys;
    std::int64_t cursorAfter;
    std::string text;
    // For "c" then "h", the first key moves the cursor from 0 to 2 and posts cursor and
    // quickSearch. The second already matches Cherry and posts quickSearch alone. A rejected key
    // posts if a text remains, as in "c" then "z", but not if the text is empty.
    std::vector<Change> posted;
  } cases[] = {
      {"c then h", {}, 0, "", {"c", "h"}, 2, "ch", {Change::cursor, Change::quickSearch, Change::quickSearch}},
      {"e finds Éclair", {entry("apple"), entry(eclairUpper)}, 0, "", {"e"}, 1, "e",
       {Change::cursor, Change::quickSearch}},
      {"E finds eclair", {entry("apple"), entry("eclair")}, 0, "", {"E"}, 1, "E",
       {Change::cursor, Change::quickSearch}},
      {"wraps from the last item", {}, 2, "", {"a"}, 0, "a", {Change::cursor, Change::quickSearch}},
      {"the cursor item itself matches first", {}, 1, "", {"B"}, 1, "B", {Change::quickSearch}},
      {"no match with an empty text posts nothing", {}, 0, "", {"z"}, 0, "", {}},
      {"no match keeps a text and posts", {}, 0, "", {"c", "z"}, 2, "c",
       {Change::cursor, Change::quickSearch, Change::quickSearch}},
      {"a cursor index outside the list starts inside it", {}, 5, "", {"a"}, 0, "a",
       {Change::cursor, Change::quickSearch}},
      {"a negative cursor index too", {}, std::numeric_limits<std::int64_t>::min(), "", {"c"}, 2, "c",
       {Change::cursor, Change::quickSearch}},
      {"only .., not matching", {parentEntry()}, 0, "", {"x"}, 0, "", {}},
      {".. takes part", {parentEntry(), entry("a")}, 1, "", {"."}, 0, ".", {Change::cursor, Change::quickSearch}},
  };
  for (const auto& c : cases) {
    auto panel = c.items.empty() ? fruitPanel() : PanelModel::make(kFolder, kByName, false);
    if (!c.items.empty()) Access::show(*panel, c.items);
    // Set directly so that indexes outside the list, such as 5 or the smallest 64-bit value, are
    // in place when the key arrives.
    Access::setCursorIndex(*panel, c.cursorBefore);
    Recorder recorder(*panel);
    for (const auto& key : c.keys) panel->quickSearch(key);
    EXPECT_EQ(panel->cursorIndex(), c.cursorAfter) << c.label;
    EXPECT_EQ(panel->quickSearchText(), c.text) << c.label;
    EXPECT_EQ(recorder.changes, c.posted) << c.label;
  }
}

TEST_F(PanelQuickSearchTest, TheTextExpiresAfterTheTimeout) {
  auto panel = fruitPanel();
  panel->quickSearch("b");
  EXPECT_TRUE(panel->isQuickSearching());
  clock->advance(1.0);
  EXPECT_TRUE(panel->isQuickSearching());
  // 1.0 and 0.51 seconds add up to 1.51, just beyond the default timeout of 1.5.
  clock->advance(0.51);
  EXPECT_FALSE(panel->isQuickSearching());
  EXPECT_EQ(panel->quickSearchText(), "b");  // stored until the next key
  // After expiry a key starts a new text. Appending would give "bc", which matches none of the
  // fruit.
  panel->quickSearch("c");
  EXPECT_EQ(panel->quickSearchText(), "c");
  EXPECT_EQ(panel->cursorItem()->name(), "Cherry");

  // A key that matches nothing after the timeout leaves the text empty and posts nothing.
  clock->advance(2);
  Recorder recorder(*panel);
  panel->quickSearch("z");
  EXPECT_EQ(panel->quickSearchText(), "");
  EXPECT_TRUE(recorder.changes.empty());

  panel->setQuickSearchTimeout(10);
  panel->quickSearch("a");
  // Five seconds would exceed the default, but lie within the ten just set, so "p" extends "a" and
  // still matches Apple.
  clock->advance(5);
  panel->quickSearch("p");
  EXPECT_EQ(panel->quickSearchText(), "ap");
}

TEST_F(PanelQuickSearchTest, TheLastKeyStartsInTheDistantPast) {
  // Far dates on either side: the elapsed time must neither overflow nor count as recent.
  for (const double now : {9.0e9, -9.0e9}) {
    clock->setNow(dateFromSecondsSince1970(now));
    auto panel = fruitPanel();
    Access::setQuickSearchText(*panel, "stale");
    EXPECT_FALSE(panel->isQuickSearching()) << now;
    panel->quickSearch("b");
    EXPECT_EQ(panel->quickSearchText(), "b") << now;
    EXPECT_TRUE(panel->isQuickSearching()) << now;
  }
}

TEST_F(PanelQuickSearchTest, DeleteBackwardAndNext) {
  auto panel = PanelModel::make(kFolder, kByName, false);
  // Sorted by name these become ab1, ab2, ab3, x at indexes 0 to 3.
  Access::show(*panel, {entry("ab1"), entry("x"), entry("ab2"), entry("ab3")});
  Recorder recorder(*panel);
  panel->quickSearchDeleteBackward();
  panel->quickSearchNext(true);
  EXPECT_TRUE(recorder.take().empty());

  panel->quickSearch("a");
  panel->quickSearch("b");
  ASSERT_EQ(panel->cursorIndex(), 0);
  recorder.take();
  // Stepping visits matches and skips x: forward from ab3 wraps to ab1, and backward from ab1
  // wraps to ab3.
  const struct {
    bool forward;
    std::int64_t cursor;
  } steps[] = {{true, 1}, {true, 2}, {true, 0}, {false, 2}, {false, 1}};
  for (const auto& step : steps) {
    panel->quickSearchNext(step.forward);
    EXPECT_EQ(panel->cursorIndex(), step.cursor);
  }
  // The text stays the same while stepping, so no quickSearch change is posted.
  EXPECT_EQ(recorder.take(), std::vector<Change>(5, Change::cursor));

  clock->advance(1.4);
  panel->quickSearchNext(true);  // keeps the search alive
  // 2.8 seconds have passed since the loop, more than the timeout, but just 1.4 since the last
  // step renewed it.
  clock->advance(1.4);
  EXPECT_TRUE(panel->isQuickSearching());

  panel->quickSearch("\xC3\xA9");  // é: matches nothing, dropped
  panel->quickSearch("2");
  ASSERT_EQ(panel->quickSearchText(), "ab2");
  recorder.take();
  panel->quickSearchDeleteBackward();
  EXPECT_EQ(panel->quickSearchText(), "ab");
  EXPECT_EQ(panel->cursorIndex(), 1);  // the cursor stays
  EXPECT_EQ(recorder.take(), std::vector{Change::quickSearch});
}

TEST_F(PanelQuickSearchTest, DeleteBackwardRemovesOneUserPerceivedCharacter) {
  auto panel = PanelModel::make(kFolder, kByName, false);
  // One visible character made of two code points and three bytes. Removing a single byte or code
  // point would leave a broken or bare "e" behind.
  const std::string decomposed = "e\xCC\x81";  // e + combining acute
  Access::show(*panel, {entry("x" + decomposed + "y")});
  panel->quickSearch("x");
  panel->quickSearch(decomposed);
  ASSERT_EQ(panel->quickSearchText(), "x" + decomposed);
  panel->quickSearchDeleteBackward();
  EXPECT_EQ(panel->quickSearchText(), "x");
}

TEST_F(PanelQuickSearchTest, ASingleMatchOnTheCursorStaysPut) {
  auto panel = fruitPanel();
  panel->quickSearch("b");
  ASSERT_EQ(panel->cursorIndex(), 1);
  Recorder recorder(*panel);
  // The search wraps round to the entry it started from, and landing on the same index is not a
  // cursor change.
  panel->quickSearchNext(true);
  panel->quickSearchNext(false);
  EXPECT_EQ(panel->cursorIndex(), 1);
  EXPECT_TRUE(recorder.changes.empty());
}

}  // namespace
}  // namespace sorvex::panels_test
