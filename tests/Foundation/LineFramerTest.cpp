/*
 * Feeds chunks of bytes to a LineFramer and checks which lines come out and which chunks it
 * accepts. The helper frame runs one fresh framer over a list of chunks, so bytes left waiting by
 * one chunk reach the next but never another case. Expected lines come from literals or from
 * cutting the undivided text. The last test also watches the limit on waiting bytes and the count
 * of them after a refusal.
 */
#include "SorvexCore/Foundation/LineFramer.h"

#include <gtest/gtest.h>

#include <random>

namespace sorvex {
namespace {

struct Framed {
  std::vector<std::string> lines;
  std::vector<bool> accepted;  // per chunk
};

// The default limit of 1048576 bytes is beyond the random text below, which stays within 2000 * 50
// = 100000 bytes, so only tests that pass a limit can meet it.
Framed frame(const std::vector<std::string>& chunks, std::size_t limit = 1 << 20) {
  LineFramer framer(limit);
  Framed framed;
  for (const auto& chunk : chunks) {
    // The line arrives as a view and is copied into a string, so the checks do not depend on how
    // long the view lasts.
    framed.accepted.push_back(framer.append(chunk, [&](std::string_view line) { framed.lines.emplace_back(line); }));
  }
  return framed;
}

using Lines = std::vector<std::string>;

TEST(LineFramerTest, CutsAtLineFeedsWhateverTheChunks) {
  EXPECT_EQ(frame({"a\nb\n"}).lines, (Lines{"a", "b"}));
  EXPECT_EQ(frame({"ab", "c", "d\n"}).lines, (Lines{"abcd"}));
  // Only the line feed is removed: a carriage return before it stays in the line, and two feeds in
  // a row give empty lines.
  EXPECT_EQ(frame({"\n\n", "x\r\n"}).lines, (Lines{"", "", "x\r"}));
  // Text without its line feed is not handed over, not even when the chunks run out.
  EXPECT_EQ(frame({"no end"}).lines, Lines{});
  EXPECT_EQ(frame({"", "a", "", "\n"}).lines, Lines{"a"});
}

TEST(LineFramerTest, AnySplitGivesTheSameLines) {
  std::mt19937 random(7);
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += std::string(random() % 50, static_cast<char>('a' + random() % 26));
    // About one run in three gets no line feed and joins the next, so lines vary in length and the
    // text may end unfinished.
    if (random() % 3) text += '\n';
  }
  Lines expected;
  std::size_t start = 0;
  // The loop ends at the last line feed, so an unfinished tail is not expected as a line.
  for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
    expected.push_back(text.substr(start, feed - start));
  }
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < text.size();) {
      // The first round sends single bytes, the hardest split; later rounds use 1 to 300.
      std::size_t size = round == 0 ? 1 : 1 + random() % 300;
      chunks.push_back(text.substr(at, size));
      at += size;
    }
    EXPECT_EQ(frame(chunks).lines, expected) << "round " << round;
  }
}

TEST(LineFramerTest, TheLimitAppliesToWhatWaitsWithoutALineFeed) {
  // Exactly the limit waits; one byte more is thrown away.
  auto exact = frame({std::string(10, 'x'), "\n"}, 10);
  EXPECT_EQ(exact.lines, Lines{std::string(10, 'x')});
  EXPECT_EQ(exact.accepted, (std::vector<bool>{true, true}));

  auto over = frame({std::string(6, 'x'), std::string(5, 'y'), "tail\n"}, 10);
  // 6 + 5 = 11 bytes exceed 10, so the second append fails and drops the x's too. The framer stays
  // usable, and "tail" comes out with nothing in front.
  EXPECT_EQ(over.accepted, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(over.lines, Lines{"tail"});

  // A long line that comes with its line feed is handed over; the limit then checks the rest.
  auto whole = frame({std::string(50, 'z') + "\nshort"}, 10);
  EXPECT_EQ(whole.lines, Lines{std::string(50, 'z')});
  EXPECT_EQ(whole.accepted, std::vector<bool>{true});
  EXPECT_EQ(frame({"ok\n" + std::string(11, 'z')}, 10).accepted, std::vector<bool>{false});

  LineFramer framer(10);
  EXPECT_TRUE(framer.append("12345", [](std::string_view) {}));
  EXPECT_EQ(framer.pendingBytes(), 5u);
  EXPECT_FALSE(framer.append("678901", [](std::string_view) {}));
  // The refused append drops the five bytes that waited before it as well.
  EXPECT_EQ(framer.pendingBytes(), 0u);
}

}  // namespace
}  // namespace sorvex
