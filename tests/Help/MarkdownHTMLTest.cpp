/*
 * Feeds small Markdown texts to MarkdownHTML and compares the whole HTML string that comes back,
 * so a change of spacing, attribute order or escaping shows up as a failure. The first two tests
 * are tables that go through render, which wraps blocks around inline text. The next one calls the
 * helper functions directly, which pins down their edge cases without a page around them. The last
 * two build long repetitive texts, mostly for renderInline, where the concern is the work done on
 * unmatched or deeply nested marks as much as the output.
 */
#include "SorvexCore/Help/MarkdownHTML.h"

#include <gtest/gtest.h>

namespace sorvex {
namespace {

// The table runs from block rules to inline rules. A mark that breaks its rule is kept as text in
// a paragraph: "#Title" lacks the space, "####### x" has seven signs, and "1000. a" has too long a
// number for a list item. Nested list items are flattened: a nested item of the same kind joins
// the outer list, while one of the other kind closes it and starts a new list.
TEST(MarkdownHTMLTest, RendersTheSubset) {
  // Table cells split on a pipe unless it is escaped, inside code or inside a key mark, so the row
  // `a|b`, x\|y, [[Cmd+|]] has three cells and not six. A header row with no separator row under
  // it is an ordinary paragraph, as "| A |" followed by "next" shows.
  struct Case {
    std::string_view markdown;
    // Emphasis marks toggle in the order they are met, so overlapping marks give overlapping tags:
    // "**a *b**" closes strong before em. Changing that order changes these expected strings.
    std::string_view html;
  } cases[] = {
      {"", ""},
      {"\n\n  \n", ""},
      {"# Title", "<h1 id=\"title\">Title</h1>"},
      {"## Hello, World!", "<h2 id=\"hello-world\">Hello, World!</h2>"},
      {"#Title", "<p>#Title</p>"},
      {"#", "<p>#</p>"},
      {"####### x", "<p>####### x</p>"},
      {"### **Bold** move", "<h3 id=\"bold-move\"><strong>Bold</strong> move</h3>"},
      {"---", "<hr>"},
      {"----", "<p>----</p>"},
      {"- - -", "<ul><li>- -</li></ul>"},
      {"```sh\necho <a>\n```", "<pre><code class=\"language-sh\">echo &lt;a&gt;</code></pre>"},
      {"```\na\n  *b*", "<pre><code>a\n  *b*</code></pre>"},
      {"  ```\nx\n  ```\nafter", "<pre><code>x</code></pre>\n<p>after</p>"},
      {"3. a\n4. b", "<ol><li>a</li><li>b</li></ol>"},
      {"1000. a", "<p>1000. a</p>"},
      {"1) a", "<ol><li>a</li></ol>"},
      {"- a\n  more\n- b", "<ul><li>a more</li><li>b</li></ul>"},
      {"- a\nplain", "<ul><li>a</li></ul>\n<p>plain</p>"},
      {"- a\n  - b", "<ul><li>a</li><li>b</li></ul>"},
      {"- a\n  1. b", "<ul><li>a</li></ul>\n<ol><li>b</li></ol>"},
      {"> **Tip:** Press it.", "<blockquote class=\"callout tip\"><p><strong>Tip:</strong> Press it.</p></blockquote>"},
      {"> plain", "<blockquote class=\"callout note\"><p>plain</p></blockquote>"},
      {"> **Warning:** a\n> b", "<blockquote class=\"callout warning\"><p><strong>Warning:</strong> a b</p></blockquote>"},
      {"| A | B |\n|:-:|--:|\n| 1 | 2 |",
       "<table><thead><tr><th style=\"text-align:center\">A</th><th style=\"text-align:right\">B</th></tr></thead>"
       "<tbody><tr><td style=\"text-align:center\">1</td><td style=\"text-align:right\">2</td></tr></tbody></table>"},
      {"| A |\nnext", "<p>| A | next</p>"},
      {"| A | B | C |\n|---|---|---|\n| `a|b` | x\\|y | [[Cmd+|]] |\nafter",
       "<table><thead><tr><th>A</th><th>B</th><th>C</th></tr></thead><tbody><tr><td><code>a|b</code></td>"
       "<td>x|y</td><td><span class=\"keys\"><kbd>Cmd</kbd><span class=\"plus\">+</span><kbd>|</kbd></span></td>"
       "</tr></tbody></table>\n<p>after</p>"},
      {"![Panel](images/panel.png)",
       "<figure><img srcset=\"images/panel.png 2x\" alt=\"Panel\"><figcaption>Panel</figcaption></figure>"},
      {"![](images/panel.png)", "<figure><img srcset=\"images/panel.png 2x\" alt=\"\"></figure>"},
      {"See ![Panel](images/panel.png) here", "<p>See <img src=\"images/panel.png\" alt=\"Panel\"> here</p>"},
      {"[a](https://x.org)", "<p><a href=\"https://x.org\" class=\"external\">a</a></p>"},
      {"[a](mailto:me@x.org)", "<p><a href=\"mailto:me@x.org\" class=\"external\">a</a></p>"},
      {"[a](other-page)", "<p><a href=\"other-page\">a</a></p>"},
      {"[keys](help:keys#files)", "<p><a href=\"help:keys#files\">keys</a></p>"},
      {"[a](b c)", "<p>[a](b c)</p>"},
      {"[**a** `b`](x)", "<p><a href=\"x\"><strong>a</strong> <code>b</code></a></p>"},
      {"**bold** and *it*", "<p><strong>bold</strong> and <em>it</em></p>"},
      {"**open", "<p>**open</p>"},
      {"2 * 3", "<p>2 * 3</p>"},
      {"snake_case_name", "<p>snake_case_name</p>"},
      {"*open", "<p>*open</p>"},
      {"**a *b**", "<p><strong>a <em>b</strong></em></p>"},
      {"*a _b*", "<p><em>a </em>b*</p>"},
      {"*a **b* c**", "<p><em>a <strong>b</em> c</strong></p>"},
      {"[[Cmd+Shift+K]]",
       "<p><span class=\"keys\"><kbd>Cmd</kbd><span class=\"plus\">+</span><kbd>Shift</kbd>"
       "<span class=\"plus\">+</span><kbd>K</kbd></span></p>"},
      {"[[Up]]", "<p><span class=\"keys\"><kbd>↑</kbd></span></p>"},
      {"[[a]]]", "<p><span class=\"keys\"><kbd>a]</kbd></span></p>"},
      {"[[]]", "<p>[[]]</p>"},
      {"\\*", "<p>*</p>"},
      {"\\q", "<p>\\q</p>"},
      {"\\`a`", "<p>`a`</p>"},
      {"`a\\*b`", "<p><code>a\\*b</code></p>"},
      {"a < b & c", "<p>a &lt; b &amp; c</p>"},
      {"say \"hi\"", "<p>say \"hi\"</p>"},
      {"[\"q\"](a\"b)", "<p><a href=\"a&quot;b\">\"q\"</a></p>"},
      {"line one\r\nline two", "<p>line one line two</p>"},
      {"e\u0301*x*", "<p>e\u0301<em>x</em></p>"},
  };
  // The input is printed on failure because the rows have no names, and EXPECT lets the remaining
  // rows run.
  for (const auto& c : cases) EXPECT_EQ(MarkdownHTML::render(c.markdown), c.html) << c.markdown;
}

// A refused target drops the link or image but keeps its label, still rendered as inline text. The
// scheme is compared without regard to case, tabs or control characters, since browsers ignore
// those too. In "a/b:c" the colon comes after a slash, so it is no scheme and the link stays. The
// target ends at the first closing parenthesis, which is why "javascript:alert(1))" leaves one ")"
// behind the label.
TEST(MarkdownHTMLTest, TargetsThatCouldRunSomethingStayText) {
  // Images accept less than links: mailto is refused for them. A space or comma in an image path
  // is percent-encoded, because both characters separate candidates in srcset and would otherwise
  // add a second one.
  struct Case {
    std::string_view markdown;
    std::string_view html;
  } cases[] = {
      {"[x](javascript:alert(1))", "<p>x)</p>"},
      {"[x](JaVaScRiPt:alert)", "<p>x</p>"},
      {"[x](java\tscript:alert)", "<p>x</p>"},
      {"[x](data:text/html,hi)", "<p>x</p>"},
      {"[x](vbscript:msgbox)", "<p>x</p>"},
      {"[*x*](\x01javascript:a)", "<p><em>x</em></p>"},
      {"[x](HTTPS://ok.org)", "<p><a href=\"HTTPS://ok.org\">x</a></p>"},
      {"[x](#top)", "<p><a href=\"#top\">x</a></p>"},
      {"[x](a/b:c)", "<p><a href=\"a/b:c\">x</a></p>"},
      {"![x\"y](javascript:a)", "<p>x\"y</p>"},
      {"Text ![x\"y](data:image/png)", "<p>Text x\"y</p>"},
      {"![a\" onerror=\"x](images/a.png)",
       "<figure><img srcset=\"images/a.png 2x\" alt=\"a&quot; onerror=&quot;x\">"
       "<figcaption>a\" onerror=\"x</figcaption></figure>"},
      {"![a](images/a b,javascript:x)", "<figure><img srcset=\"images/a%20b%2Cjavascript:x 2x\" alt=\"a\">"
                                        "<figcaption>a</figcaption></figure>"},
      {"![a](mailto:x)", "<p>a</p>"},
      {"![](data:x)", ""},
      {"```x\" onmouseover=\"y\nz\n```", "<pre><code class=\"language-x&quot; onmouseover=&quot;y\">z</code></pre>"},
      {"<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarkdownHTML::render(c.markdown), c.html) << c.markdown;
}

TEST(MarkdownHTMLTest, Helpers) {
  // Quotes are the one difference between the two escapes: attribute values need them replaced,
  // while text keeps them readable.
  EXPECT_EQ(MarkdownHTML::escapeAttr("a\"<&>"), "a&quot;&lt;&amp;&gt;");
  EXPECT_EQ(MarkdownHTML::escape("a\"<&>"), "a\"&lt;&amp;&gt;");
  // Runs of spaces and dashes collapse into one dash, none is left at either end, and letters
  // outside ASCII are lowercased and kept.
  EXPECT_EQ(MarkdownHTML::slug("  --Ünïcode  Straße 2!  "), "ünïcode-straße-2");
  EXPECT_EQ(MarkdownHTML::splitKeys("Cmd+Shift+K"), (std::vector<std::string>{"Cmd", "Shift", "K"}));
  // A plus that follows a separator is itself the key, but "Num+" has nothing after its plus and
  // stays one key.
  EXPECT_EQ(MarkdownHTML::splitKeys("Cmd++"), (std::vector<std::string>{"Cmd", "+"}));
  EXPECT_EQ(MarkdownHTML::splitKeys("Num+"), (std::vector<std::string>{"Num+"}));
  EXPECT_EQ(MarkdownHTML::displayKey("Escape"), "Esc");
  EXPECT_EQ(MarkdownHTML::displayKey("Left"), "←");
  EXPECT_EQ(MarkdownHTML::displayKey("Tab"), "Tab");
  EXPECT_EQ(MarkdownHTML::kbd(""), "<span class=\"keys\"></span>");
  EXPECT_EQ(MarkdownHTML::cells(""), (std::vector<std::string>{""}));
  // The last pipe is escaped, so it belongs to the cell and does not close the row.
  EXPECT_EQ(MarkdownHTML::cells("| a | b\\|"), (std::vector<std::string>{"a", "b|"}));
  EXPECT_TRUE(MarkdownHTML::isTableSeparator(" |:--|--:| "));
  // A separator cell needs at least one dash; colons alone do not count.
  EXPECT_FALSE(MarkdownHTML::isTableSeparator("|::|"));
  EXPECT_FALSE(MarkdownHTML::isTableSeparator("|--|x"));
  EXPECT_EQ(MarkdownHTML::listItem("12. x"), (MarkdownHTML::ListItem{true, "x"}));
  // Digits of other scripts count as numbers too.
  EXPECT_EQ(MarkdownHTML::listItem("١. x"), (MarkdownHTML::ListItem{true, "x"}));
  EXPECT_EQ(MarkdownHTML::listItem("+ x "), (MarkdownHTML::ListItem{false, "x "}));
  EXPECT_FALSE(MarkdownHTML::listItem("1.x"));
  EXPECT_FALSE(MarkdownHTML::listItem("-x"));
  EXPECT_EQ(MarkdownHTML::calloutKind("**CAUTION** hot"), "warning");
  EXPECT_EQ(MarkdownHTML::calloutKind("**Important:** x"), "warning");
  EXPECT_EQ(MarkdownHTML::calloutKind("**Tips**"), "tip");
  EXPECT_EQ(MarkdownHTML::calloutKind("Warning"), "note");
  const helpText::Clusters characters("x [a [b] c](t ) y");
  // Positions count from 0: the bracket at 2 pairs with the one at 10 because "[b]" is balanced
  // inside it. The target "t " is trimmed, and 15 is the position just past the closing
  // parenthesis at 14.
  EXPECT_EQ(MarkdownHTML::linkParts(characters, 2), (MarkdownHTML::LinkParts{"a [b] c", "t", 15}));
  // "[b]" is followed by a space instead of "(", so it is no link, and position 0 holds no bracket
  // at all.
  EXPECT_FALSE(MarkdownHTML::linkParts(characters, 5));
  EXPECT_FALSE(MarkdownHTML::linkParts(characters, 0));
}

TEST(MarkdownHTMLTest, UnmatchedMarkersStayText) {
  std::string text;
  // There is "](" in every piece but no ")" anywhere, so each bracket is a candidate that can
  // never be completed.
  for (int i = 0; i < 2000; ++i) text += "* _ [ [[ ](";
  const std::string html = MarkdownHTML::renderInline(text);
  EXPECT_EQ(html.find("<a"), std::string::npos);
  EXPECT_EQ(html.find("<strong>"), std::string::npos);
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Help pages come from plugins: nesting, and candidates that share one closing mark, cost one pass
// over the text (before, each level rendered its whole inside again, recursively).
TEST(MarkdownHTMLTest, DeepNestingIsRenderedInOnePass) {
  // Work that grows with the square of the depth would take about 400 million steps here, and a
  // stack frame for each level could exhaust the stack. No time is measured, so such a change
  // shows as a very slow run or a crash.
  constexpr std::size_t n = 20000;
  EXPECT_EQ(MarkdownHTML::render(repeated("[", n) + "a" + repeated("](x)", n)),
            "<p>" + repeated("<a href=\"x\">", n) + "a" + repeated("</a>", n) + "</p>");
  EXPECT_EQ(MarkdownHTML::render(repeated("[", n) + "a" + repeated("](javascript:x)", n)), "<p>a</p>");
  // An alt text is the raw label, so the outermost image wins and the other n - 1 levels remain as
  // plain characters.
  EXPECT_EQ(MarkdownHTML::renderInline(repeated("![", n) + "a" + repeated("](x)", n)),
            "<img src=\"x\" alt=\"" + repeated("![", n - 1) + "a" + repeated("](x)", n - 1) + "\">");
  // All candidates share the single ")". Only the last has a target without inner spaces once
  // trimmed; the earlier ones stay text, as "[a](b c)" does.
  EXPECT_EQ(MarkdownHTML::renderInline(repeated("[a]( ", n) + "x)"), repeated("[a]( ", n - 1) + "<a href=\"x\">a</a>");
  // The key marks open before a line break and the closing brackets come only after it, so nothing
  // matches and the text must return unchanged.
  const std::string keysAcrossLines = repeated("([[\n)", n) + repeated("]", n);
  EXPECT_EQ(MarkdownHTML::renderInline(keysAcrossLines), keysAcrossLines);
  // The exact HTML is left open for these shapes; what matters is that rendering ends and gives
  // some output.
  for (const std::string& text :
       {repeated("[", n) + "a" + repeated("]", n), repeated("[[", n) + repeated("\n]]", n),
        repeated("*", n) + "a" + repeated("*", n), repeated("_*", n) + "a" + repeated("*_", n),
        repeated("**[", n) + "a" + repeated("](x)**", n), repeated("[`", n) + "a" + repeated("`](x)", n)}) {
    EXPECT_FALSE(MarkdownHTML::renderInline(text).empty());
  }
}

}  // namespace
}  // namespace sorvex
