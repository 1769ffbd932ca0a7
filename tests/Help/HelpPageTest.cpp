/*
 * Pins down how text becomes a help page: where front matter starts and ends, how its values are
 * read, and what a page falls back to when they are absent or malformed. The parsing tests go
 * through one helper that passes the text and a fallback name to HelpLibrary::parse. The last two
 * tests build pages directly and check the references found in a body, then equality and hashing.
 */
#include "SorvexCore/Help/HelpPage.h"

#include <gtest/gtest.h>

#include "SorvexCore/Help/HelpLibrary.h"

namespace sorvex {
namespace {

// The fallback name stands in for a missing id, and through it for a missing title. A failed parse
// is reported and yields an empty page, so the caller's checks can go on.
HelpPage parse(std::string_view text, std::string_view fallback = "page") {
  auto page = HelpLibrary::parse(text, fallback);
  EXPECT_TRUE(page.has_value());
  return page.value_or(HelpPage{});
}

TEST(HelpPageTest, TextWithoutFrontMatterGetsTheDefaults) {
  HelpPage expected("guide", "guide", "Reference", 100, {}, {}, {}, "");
  EXPECT_EQ(parse("", "guide"), expected);
  expected.body = "# Hello\n\nWorld";
  // Blank space is trimmed from both ends of the body, including the indent of its first line; the
  // blank line in the middle stays.
  EXPECT_EQ(parse("\n\n  # Hello\n\nWorld \n\n", "guide"), expected);
  EXPECT_FALSE(expected.module.has_value());
}

TEST(HelpPageTest, FrontMatterFields) {
  // Keys match in any letter case, and lists work with or without brackets. Empty entries and a
  // lone dash are dropped, but quotes around a list entry are kept, unlike those around a single
  // value. Unknown keys and lines without a colon are ignored. A value runs on past later colons.
  auto page = parse(
      "---\n"
      "id: panels\n"
      "Title: Panels\n"
      "section: Basics\n"
      "order: -2\n"
      "elements: [a, , b, -]\n"
      "commands: files.copy, files.move,\n"
      "keywords: [\"x\", \"y\"]\n"
      "module: plugin.resizer\n"
      "note: a: b\n"
      "no colon here\n"
      "---\n"
      "\n"
      "  Body line\n"
      "    indented\n",
      "fallback");
  EXPECT_EQ(page.id, "panels");
  EXPECT_EQ(page.title, "Panels");
  EXPECT_EQ(page.section, "Basics");
  EXPECT_EQ(page.order, -2);
  EXPECT_EQ(page.elements, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(page.commands, (std::vector<std::string>{"files.copy", "files.move"}));
  EXPECT_EQ(page.keywords, (std::vector<std::string>{"\"x\"", "\"y\""}));
  EXPECT_EQ(page.module, "plugin.resizer");
  EXPECT_EQ(page.body, "Body line\n    indented");
}

TEST(HelpPageTest, FrontMatterOpeningAndClosing) {
  // The opening line must be the very first and hold just three dashes, with spaces, tabs or a
  // carriage return around them allowed. Without a closing line there is no front matter, and the
  // whole text becomes the body.
  struct Case {
    const char* text;
    bool hasFrontMatter;
  } cases[] = {
      {"---\ntitle: T\n---\nbody", true},
      {"  \t---  \ntitle: T\n\t---\nbody", true},
      {"---\r\ntitle: T\r\n---\r\nbody", true},
      {"----\ntitle: T\n---\nbody", false},
      {"--- x\ntitle: T\n---\nbody", false},
      {"\n---\ntitle: T\n---\nbody", false},
      {"---\ntitle: T\nbody", false},
  };
  for (const auto& c : cases) {
    auto page = parse(c.text);
    EXPECT_EQ(page.title == "T", c.hasFrontMatter) << c.text;
    if (c.hasFrontMatter) {
      EXPECT_EQ(page.body, "body") << c.text;
    }
  }
  EXPECT_EQ(parse("---\ntitle: T\nbody").body, "---\ntitle: T\nbody");
  // A lone carriage return is no line break.
  EXPECT_EQ(parse("---\rtitle: T\r---\rbody").title, "page");
}

TEST(HelpPageTest, ValuesAndTheirFallbacks) {
  // The member pointer lets one table check different fields. An empty title stays empty while an
  // empty id takes the fallback, and a title that is absent takes the id. One matching outer pair
  // of quotes is removed; a single or unclosed quote is kept.
  struct Case {
    const char* line;
    std::string HelpPage::*field;
    std::string expected;
  } cases[] = {
      {"title:", &HelpPage::title, ""},
      {"id:    ", &HelpPage::id, "page"},
      {"id: x", &HelpPage::title, "x"},
      {"section:", &HelpPage::section, ""},
      {"title: 'Don't panic'", &HelpPage::title, "Don't panic"},
      {"title: \"", &HelpPage::title, "\""},
      {"title: \"open", &HelpPage::title, "\"open"},
      {"title: \"\"", &HelpPage::title, ""},
      {"title: \"'x'\"", &HelpPage::title, "'x'"},
      {"module:", &HelpPage::body, ""},
  };
  for (const auto& c : cases) {
    auto page = parse(std::string("---\n") + c.line + "\n---\n");
    EXPECT_EQ(page.*c.field, c.expected) << c.line;
  }
  EXPECT_FALSE(parse("---\nmodule:  \n---\n").module.has_value());
  // When a key is repeated, the last value wins.
  EXPECT_EQ(parse("---\nsection: A\nsection: B\n---\n").section, "B");
}

TEST(HelpPageTest, Order) {
  // A value must be a whole number with at most one sign right before it. Anything else gives the
  // default 100, and so does a number one above the 64-bit maximum: it is not clamped.
  struct Case {
    const char* value;
    std::int64_t order;
  } cases[] = {
      {"3.5", 100}, {"ten", 100}, {"", 100}, {"-2", -2}, {"+7", 7}, {"007", 7}, {"+-1", 100}, {"- 1", 100},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(std::string("---\norder: ") + c.value + "\n---\n").order, c.order) << c.value;
  }
}

TEST(HelpPageTest, BodyReferences) {
  HelpPage page;
  page.body =
      "![Panels](images/panels.png) see [keys](help:keyboard-shortcuts#files) and [x](help:)"
      " [y](help:#top) ![broken](images/";
  // The unclosed image is not reported. Link targets lose their # part, so help: and help:#top
  // both give an empty string, and repeats are kept.
  EXPECT_EQ(page.imageReferences(), std::vector<std::string>{"images/panels.png"});
  EXPECT_EQ(page.helpLinks(), (std::vector<std::string>{"keyboard-shortcuts", "", ""}));
  page.body = "[a](help:open";
  EXPECT_TRUE(page.helpLinks().empty());
}

TEST(HelpPageTest, EqualityAndHashing) {
  HelpPage a("id", "t", "s", 1, {"e"}, {"c"}, {"k"}, "b");
  HelpPage b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  // An empty module is not the same as no module, and the hash has to tell them apart as well.
  b.module = "";
  EXPECT_NE(a, b);
  EXPECT_NE(a.hash(), b.hash());
}

}  // namespace
}  // namespace sorvex
