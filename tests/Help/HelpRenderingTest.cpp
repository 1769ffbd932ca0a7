/*
 * Checks the HTML and CSS made from help pages and themes. A fixed theme feeds the style sheet and
 * the full documents, which are compared with stored golden files, while smaller tests check
 * sizes, pager links and shortcut tables by exact text. Shortcut content comes from a provider
 * callback that the library calls while rendering. The last test writes documents with markup in
 * many fields to disk and hands them to a Python checker.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "SorvexCore/Commands/CommandRegistry.h"
#include "SorvexCore/Commands/KeymapComposer.h"
#include "SorvexCore/Commands/ProfileCatalog.h"
#include "SorvexCore/Help/HelpLibrary.h"
#include "SorvexCore/Help/MarkdownHTML.h"
#include "SorvexCore/Themes/Theme.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

// Dereferences the parsed colour directly, so the text must be a valid one.
ThemeColor hex(std::string_view text) { return *ThemeColor::fromHex(text); }

// Every colour the style sheet uses differs, so a golden file shows each in its place.
Theme fixedTheme() {
  // Fields not set below keep the reference theme's values. If the style sheet starts to use
  // another colour, give it a distinct value here, or a mix-up would not show in the golden file.
  Theme theme = Theme::schemaReference();
  theme.name = "Fixture";
  theme.dialogs.background = hex("#202020");
  theme.dialogs.text = hex("#E0E0E0");
  theme.dialogs.secondaryText = hex("#A0A0A0");
  theme.headers.activeBackground = hex("#3366CC");
  theme.headers.columnBackground = hex("#2A2A2A");
  theme.headers.columnText = hex("#CCCCCC");
  theme.semantic.accent = hex("#4080FF");
  theme.semantic.success = hex("#40C060");
  theme.semantic.warning = hex("#E0A020");
  theme.panel.background = hex("#181818");
  theme.panel.text = hex("#D0D0D0");
  theme.window.separator = hex("#404040");
  theme.functionBar.keyBackground = hex("#303030");
  theme.functionBar.keyText = hex("#F0F0F0");
  theme.viewer.selection = ThemeColor{0.25, 0.5, 1, 0.35};
  theme.viewer.searchHit = hex("#FFD700");
  theme.typography.baseSize = 13;
  theme.metrics.cornerRadius = 4;
  return theme;
}

// Compares with a file of tests/Fixtures/Help; SORVEX_UPDATE_GOLDEN=1 rewrites it.
void expectGolden(const std::string& name, const std::string& actual) {
  const auto path = testing::sourcePath("tests/Fixtures/Help/" + name);
  // It is enough that the variable exists, whatever its value. Nothing is compared in that mode,
  // so run the tests again without it.
  if (std::getenv("SORVEX_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, testing::readFile(path)) << name;
}

// Returns the first line that starts with the given text, without its line break, or an empty
// string. The search needs a line break in front, so the very first line cannot be found; that is
// why the :root checks use starts_with.
std::string line(const std::string& css, std::string_view start) {
  const std::size_t at = css.find("\n" + std::string(start));
  if (at == std::string::npos) return {};
  return css.substr(at + 1, css.find('\n', at + 1) - at - 1);
}

// The section is fixed, so the order number alone decides which pages are neighbours in the pager.
HelpPage page(std::string id, std::string title, std::int64_t order, std::string body = "Text.") {
  return HelpPage(std::move(id), std::move(title), "Tools", order, {}, {}, {}, std::move(body));
}

TEST(HelpRenderingTest, StyleSheet) {
  const std::string css = HelpLibrary::css(fixedTheme());
  // Counting the lines first makes a lost or added rule show up as a number, before the long
  // comparison.
  EXPECT_EQ(std::count(css.begin(), css.end(), '\n'), 38);
  expectGolden("style.css", css);

  Theme theme = fixedTheme();
  // The page font is one larger than the base size but at least 13: 10 + 1 = 11 is raised to 13.0,
  // while 14 gives 15.0 and 12.5 gives 13.5.
  theme.typography.baseSize = 10;
  EXPECT_TRUE(line(HelpLibrary::css(theme), "body").starts_with("body { font: 13.0px/1.55 -apple-system, "));
  theme.typography.baseSize = 14;
  // A chosen font is put in quotes ahead of the system fonts, which remain as a fallback.
  theme.typography.uiFont = "Inter";
  EXPECT_TRUE(line(HelpLibrary::css(theme), "body").starts_with("body { font: 15.0px/1.55 \"Inter\", -apple-system, "));
  theme.typography.baseSize = 12.5;
  EXPECT_TRUE(line(HelpLibrary::css(theme), "body").starts_with("body { font: 13.5px/1.55 "));

  // Small boxes use the theme's radius but at least 3, and large ones two more than that. A radius
  // of 0 gives 3.0 and 5.0, a radius of 8 gives 8.0 and 10.0.
  theme.metrics.cornerRadius = 0;
  std::string sheet = HelpLibrary::css(theme);
  EXPECT_NE(line(sheet, "code {").find("border-radius: 3.0px;"), std::string::npos);
  EXPECT_NE(line(sheet, "kbd {").find("border-radius: 3.0px;"), std::string::npos);
  EXPECT_NE(line(sheet, "pre {").find("border-radius: 5.0px;"), std::string::npos);
  EXPECT_NE(line(sheet, "img {").find("border-radius: 5.0px;"), std::string::npos);
  EXPECT_NE(line(sheet, "blockquote.callout {").find("border-radius: 0 5.0px 5.0px 0;"), std::string::npos);
  theme.metrics.cornerRadius = 8;
  sheet = HelpLibrary::css(theme);
  EXPECT_NE(line(sheet, "code {").find("border-radius: 8.0px;"), std::string::npos);
  EXPECT_NE(line(sheet, "pre {").find("border-radius: 10.0px;"), std::string::npos);

  // Channels are cut off, not rounded: 0.5 x 255 = 127.5 becomes 127. The alpha is written with
  // two decimals.
  theme.viewer.searchHit = ThemeColor{1, 0.5, 0, 0.5};
  EXPECT_EQ(line(HelpLibrary::css(theme), "mark"), "mark { background: rgba(255,127,0,0.50); color: inherit; border-radius: 2px; }");
  EXPECT_TRUE(HelpLibrary::css(theme).starts_with(":root { color-scheme: light; }\n"));
  theme.appearance = ThemeAppearance::dark;
  EXPECT_TRUE(HelpLibrary::css(theme).starts_with(":root { color-scheme: dark; }\n"));
  // The document states the colour scheme in a meta tag too, and it must agree with the style
  // sheet.
  HelpLibrary library({}, std::nullopt);
  EXPECT_NE(library.renderHTML(page("a", "A", 1), theme, std::nullopt).find("<meta name=\"color-scheme\" content=\"dark\">"),
            std::string::npos);
}

TEST(HelpRenderingTest, FontNamesCannotLeaveTheirString) {
  Theme theme = fixedTheme();
  // An HTML parser ends a style element at the closing tag even inside a CSS string, so escaping
  // the quote is not enough. The angle brackets and the line break become hex escapes, and the
  // space after each one ends it, keeping a following letter from being read as another digit.
  theme.typography.uiFont = "x\"; } </style><script>alert(1)</script>\\\n";
  EXPECT_TRUE(line(HelpLibrary::css(theme), "body")
                  .starts_with("body { font: 14.0px/1.55 \"x\\\"; } \\3C /style\\3E \\3C script\\3E alert(1)\\3C "
                               "/script\\3E \\\\\\A \", -apple-system"));
}

TEST(HelpRenderingTest, Documents) {
  // The second page has a neighbour on both sides, so its golden file covers a full pager. The
  // ampersand in the first title must come out escaped in the title tag, the heading and the
  // neighbour's pager link.
  HelpLibrary library({page("first", "First & Co", 1, "# Intro\n\nSee [next](help:second)."), page("second", "Second", 2),
                       page("third", "Third", 3)},
                      std::nullopt);
  const Theme theme = fixedTheme();
  const std::string plain = library.renderHTML(*library.page("second"), theme, std::nullopt);
  expectGolden("page.html", plain);
  EXPECT_NE(plain.find("<body><main>\n<header>"), std::string::npos);
  // A banner takes the message, the link text and the target. The ampersand in the target is
  // escaped too, since it sits in an attribute.
  const std::string withBanner = library.renderHTML(
      *library.page("first"), theme, HelpLibrary::Banner("Module <Git> is off.", "Turn on & go", "sorvex:modules?a=1&b=2"));
  expectGolden("page-banner.html", withBanner);
  EXPECT_NE(withBanner.find("<a href=\"sorvex:modules?a=1&amp;b=2\">Turn on &amp; go</a>"), std::string::npos);
  EXPECT_NE(withBanner.find("<title>First &amp; Co</title>"), std::string::npos);
  EXPECT_NE(withBanner.find("<h1>First &amp; Co</h1>"), std::string::npos);
  EXPECT_NE(plain.find("<a class=\"prev\" href=\"help:first\">← First &amp; Co</a>"), std::string::npos);
}

TEST(HelpRenderingTest, Pager) {
  HelpLibrary library({page("a", "A", 1), page("b", "B", 2), page("c", "C", 3)}, std::nullopt);
  const std::string header = "<header><div class=\"section\">Tools</div>";
  // The first page gets an empty span where the link back would be, whereas the last page simply
  // has no link forward.
  EXPECT_EQ(library.renderBody(*library.page("a")),
            header + "<h1>A</h1></header>\n<p>Text.</p>\n<nav class=\"pager\"><span></span>"
                     "<a class=\"next\" href=\"help:b\">B →</a></nav>");
  EXPECT_EQ(library.renderBody(*library.page("c")),
            header + "<h1>C</h1></header>\n<p>Text.</p>\n<nav class=\"pager\"><a class=\"prev\" href=\"help:b\">← B</a></nav>");
  // This page is not part of the library, so it has no neighbours and the pager is left out.
  EXPECT_EQ(library.renderBody(page("loose", "Loose", 1)), header + "<h1>Loose</h1></header>\n<p>Text.</p>");
}

TEST(HelpRenderingTest, ShortcutTables) {
  HelpLibrary library({page(std::string(HelpLibrary::shortcutsPageID), "Keys", 1, "Intro.")}, std::nullopt);
  const HelpPage shortcuts = *library.page(HelpLibrary::shortcutsPageID);
  // Without a provider the shortcuts page renders like any other, with no profile line and no
  // error.
  const std::string bodyOnly = library.renderBody(shortcuts);
  EXPECT_EQ(bodyOnly.find("class=\"profile\""), std::string::npos);

  library.shortcutsProvider = [] {
    // A row holds the keys and then the title. Keys are split at line breaks and blank pieces
    // skipped, so F5 and Shift+F5 are joined by a single "or". A command without keys keeps its
    // row with an empty cell, while a group without rows is dropped, heading included.
    return HelpShortcuts{"Mine", {HelpShortcutGroup("Empty", {}),
                                  HelpShortcutGroup("Files <&>", {{"Cmd+C", "Copy"}, {"F5\n\nShift+F5", "Copy <here>"}, {"", "None"}})}};
  };
  const std::string body = library.renderBody(shortcuts);
  EXPECT_NE(body.find("\n<p class=\"profile\">Active keyboard profile: <strong>Mine</strong></p>\n<h2 id=\"files\">Files "
                      "&lt;&amp;&gt;</h2><table class=\"shortcuts\"><thead><tr><th>Command</th><th>Keys</th></tr></thead>"
                      "<tbody><tr><td>Copy</td><td>" + MarkdownHTML::kbd("Cmd+C") + "</td></tr><tr><td>Copy &lt;here&gt;</td><td>" +
                      MarkdownHTML::kbd("F5") + " <span class=\"or\">or</span> " + MarkdownHTML::kbd("Shift+F5") +
                      "</td></tr><tr><td>None</td><td></td></tr></tbody></table>"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("Empty"), std::string::npos);
}

// The host's provider as a host would write it: the active profile composed with a module's key
// request, the registry's titles and categories.
TEST(HelpRenderingTest, ShortcutsOfARealKeymap) {
  testing::TempDir temp;
  CommandRegistry registry;
  registry.registerCommand(CommandDescriptor("demo.run", "Run Demo", "Demo", "Files", CommandOwner::module("demo"), false));
  // The profile folder lies in the temporary directory, so profiles stored on the machine cannot
  // affect the result.
  ProfileCatalog catalog(registry, temp / "profiles");
  const auto corvane = catalog.profile(ProfileCatalog::defaultProfileName);
  ASSERT_TRUE(corvane);
  const KeymapComposer::ModuleKeys demo{"demo", {{"demo.run", {{"*", {"Ctrl+Opt+Shift+F12"}}}}}};
  const auto composed = KeymapComposer::compose(*corvane, {demo}, {}, {});
  // An empty report means the module's key request was taken up without complaint; otherwise its
  // row could be missing further down.
  ASSERT_TRUE(composed.report.isEmpty());

  std::vector<HelpShortcutGroup> groups;
  std::string twoStrokeTitle;
  std::vector<std::string> twoStrokes;
  for (const auto& descriptor : registry.allDescriptors()) {
    std::string keys;
    const auto strokes = composed.profile.strokes(descriptor.id);
    // Strokes are joined with line breaks, the form in which the renderer expects alternative
    // keys.
    for (const auto& stroke : strokes) keys += (keys.empty() ? "" : "\n") + stroke.description();
    if (keys.empty()) continue;
    // Remembers the first command with exactly two strokes, so that the "or" between keys can be
    // checked on real data without naming a command.
    if (strokes.size() == 2 && twoStrokes.empty()) {
      twoStrokeTitle = descriptor.title;
      twoStrokes = {strokes[0].description(), strokes[1].description()};
    }
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const HelpShortcutGroup& g) { return g.category == descriptor.category; });
    // The insert may move the elements, so the iterator is replaced by the one it returns. Groups
    // thus stand in the order in which their categories first appear.
    if (group == groups.end()) group = groups.insert(groups.end(), HelpShortcutGroup(descriptor.category, {}));
    group->rows.push_back({keys, descriptor.title});
  }
  ASSERT_FALSE(twoStrokes.empty());
  // The callback holds references to the composed profile and the groups, so both must live as
  // long as the library renders.
  HelpLibrary library(HelpLibrary::bundledDirectory(), [&] { return HelpShortcuts{composed.profile.name, groups}; });
  const std::string body = library.renderBody(*library.page(HelpLibrary::shortcutsPageID));

  EXPECT_NE(body.find("Active keyboard profile: <strong>Corvane</strong>"), std::string::npos);
  std::size_t headings = 0;
  // Counting the headings catches a group rendered twice or one too many, which looking for each
  // expected heading would miss.
  for (std::size_t at = body.find("<h2 id=\""); at != std::string::npos; at = body.find("<h2 id=\"", at + 1)) ++headings;
  EXPECT_EQ(headings, groups.size());
  for (const auto& group : groups) {
    EXPECT_NE(body.find("<h2 id=\"" + MarkdownHTML::slug(group.category) + "\">" + MarkdownHTML::escape(group.category) + "</h2>"),
              std::string::npos);
  }
  EXPECT_NE(body.find("<tr><td>" + MarkdownHTML::escape(twoStrokeTitle) + "</td><td>" + MarkdownHTML::kbd(twoStrokes[0]) +
                      " <span class=\"or\">or</span> " + MarkdownHTML::kbd(twoStrokes[1]) + "</td></tr>"),
            std::string::npos);
  const std::size_t files = body.find("<h2 id=\"files\">Files</h2>");
  const std::size_t demoRow = body.find("<tr><td>Run Demo</td><td>" + MarkdownHTML::kbd("Ctrl+Opt+Shift+F12") + "</td></tr>");
  ASSERT_NE(files, std::string::npos);
  ASSERT_NE(demoRow, std::string::npos);
  // The demo row must lie before the next heading. If Files is the last group, find returns npos,
  // the largest value, and the comparison still holds.
  EXPECT_EQ(body.find("<h2", files + 1) > demoRow, true);
  EXPECT_GT(demoRow, files);
}

TEST(HelpRenderingTest, HostileContentRunsNothing) {
  testing::TempDir temp;
  // Puts markup, quotes and script addresses into the places a page's author controls: id, title,
  // section, code language, image text and source, and links. Some addresses are disguised by
  // mixed case, a tab or a control character.
  const std::string hostileText =
      "---\n"
      "id: x\"><script>alert(1)</script>\n"
      "title: <script>alert(2)</script> & \"quoted\"\n"
      "section: <img src=x onerror=alert(3)>\n"
      "order: 1\n"
      "---\n"
      "# <script>alert(4)</script>\n"
      "\n"
      "```js\" onmouseover=\"alert(5)\n"
      "</code><script>alert(6)</script>\n"
      "```\n"
      "\n"
      "![alt\" onerror=\"alert(7)](javascript:alert(8))\n"
      "\n"
      "![fig\" onerror=\"alert(9)](images/ok.png\" onerror=\"alert(10))\n"
      "\n"
      "![a](images/a.png, javascript:alert(11) 1x)\n"
      "\n"
      "[one](javascript:alert(1)) [two](JaVaScRiPt:alert(1)) [three](java\tscript:alert(1)) "
      "[four](data:text/html,<script>alert(1)</script>) [five](vbscript:msgbox(1)) [six](\x01javascript:x)\n"
      "Inline ![img\" onerror=\"x](data:image/svg+xml,<svg/onload=alert(1)>) and "
      "![img2](x.png\"onerror=\"alert(1)) and [q\" onclick=\"x](help:a\"onclick=\"b)\n"
      "<b onclick=\"alert(12)\">raw</b> <iframe src=\"javascript:alert(13)\"></iframe>\n";
  auto hostile = HelpLibrary::parse(hostileText, "hostile");
  ASSERT_TRUE(hostile);
  // An ordinary page can still carry foreign text. It shares the section, and its pager links back
  // to the first page, whose id holds markup.
  auto ordinary = HelpLibrary::parse("---\ntitle: Ordinary\norder: 2\nsection: <img src=x onerror=alert(3)>\n---\nJust "
                                     "[text](help:x).",
                                     "ordinary");
  HelpLibrary library({*hostile, *ordinary}, std::nullopt);
  Theme theme = fixedTheme();
  theme.typography.uiFont = "x\"; } </style><script>alert(1)</script>";
  const HelpLibrary::Banner banner("<script>alert(14)</script>", "Enable \"it\"", "help:x\" onclick=\"alert(15)");

  std::string command = "python3 " + testing::sourcePath("tests/Help/check_help_html.py").string();
  int n = 0;
  for (const auto& shown : {*hostile, *ordinary}) {
    // Two pages, with and without a banner, make four documents, written as doc0 to doc3 and
    // checked in one run.
    for (const auto& withBanner : {std::optional<HelpLibrary::Banner>(), std::optional(banner)}) {
      const auto file = temp.write("doc" + std::to_string(n++) + ".html", library.renderHTML(shown, theme, withBanner));
      command += " '" + file.string() + "'";
    }
  }
  // The neighbour's id lands in an attribute, so its quote and angle brackets must be escaped
  // there.
  EXPECT_NE(library.renderBody(*ordinary).find("href=\"help:x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""),
            std::string::npos);
  // These are passed along as text expected in the documents, so content must be shown, not
  // silently dropped. A link target ends at the first closing bracket, which is why the second one
  // of alert(1)) is left behind as text. The strings go to the shell in single quotes and must not
  // contain one.
  for (const char* text : {"<script>alert(2)</script> & \"quoted\"", "<img src=x onerror=alert(3)>",
                           "<script>alert(4)</script>", "</code><script>alert(6)</script>", "<script>alert(14)</script>",
                           "<b onclick=\"alert(12)\">raw</b>", "alt\" onerror=\"alert(7)", "one) two) three) four</script>) five) six Inline"}) {
    command += " --text '" + std::string(text) + "'";
  }
  const auto result = testing::runShell(command);
  // The checker's own output is added to the failure message, since an exit code alone would not
  // tell which document or text was at fault.
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

}  // namespace
}  // namespace sorvex
