/*
 * Checks a help page store from several sides: reading pages from a folder, ordering and grouping
 * them, looking them up, searching them and cutting snippets. A library holds its own base pages,
 * taken from a folder or a given list, while setExtraPages changes a static set shared by the
 * libraries of the process. Queries consult that set when they are called, so a page added later
 * shows up in a library built earlier. Because the shared set outlives a test, the fixture clears
 * it after each one.
 */
#include "SorvexCore/Help/HelpLibrary.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "SorvexCore/Foundation/Unicode.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

// The three empty lists are the elements, commands and keywords; a test that needs them sets the
// fields on the returned page. Section and order default to what the parser gives text without
// front matter, so pages made this way tie until the title decides.
HelpPage makePage(std::string id, std::string title, std::string section = "Reference", std::int64_t order = 100,
                  std::string body = "", std::optional<std::string> module = std::nullopt) {
  return HelpPage(std::move(id), std::move(title), std::move(section), order, {}, {}, {}, std::move(body),
                  std::move(module));
}

std::vector<std::string> titles(const std::vector<HelpPage>& pages) {
  std::vector<std::string> result;
  for (const auto& page : pages) result.push_back(page.title);
  return result;
}

// Extra pages are process-wide: every test leaves none behind.
class HelpLibraryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // An empty list with no image root removes a source. A test that uses another source name must
    // add it here, or its pages show up in later tests of the same process.
    for (const char* source : {"git", "plugins", "one", "two"}) HelpLibrary::setExtraPages({}, source, std::nullopt);
  }
};

TEST_F(HelpLibraryTest, MissingFolderHasNoPagesUntilExtraPagesArrive) {
  testing::TempDir temp;
  HelpLibrary library(temp / "missing");
  EXPECT_TRUE(library.pages().empty());
  EXPECT_TRUE(library.sections().empty());
  // The library was built before this call, so finding the page proves that it does not work from
  // a copy taken at construction.
  HelpLibrary::setExtraPages({makePage("x", "X")}, "one", std::nullopt);
  EXPECT_EQ(titles(library.pages()), (std::vector<std::string>{"X"}));
  // The images path is derived from the folder even though that folder does not exist. Without a
  // folder there is no path at all.
  EXPECT_EQ(library.imagesDirectory(), temp / "missing" / "images");
  EXPECT_FALSE(HelpLibrary(std::nullopt).imagesDirectory());
}

TEST_F(HelpLibraryTest, ReadsTheMarkdownFilesOfItsFolder) {
  testing::TempDir temp;
  temp.write("help/a.md", "---\ntitle: A\n---\nbody");
  // No front matter, so the title falls back to the file name without its extension. The capital
  // extension counts as Markdown too.
  temp.write("help/B.MD", "plain");
  temp.write("help/.hidden.md", "---\ntitle: Hidden\n---\n");
  temp.write("help/notes.txt", "not help");
  // The bytes FF and FE cannot occur in UTF-8, so this file is left out without disturbing the
  // others.
  temp.write("help/bad.md", std::string("\xff\xfe bad"));
  temp.mkdir("help/folder.md");
  // Opening a pipe for reading blocks until somebody opens it for writing, so the file type has to
  // be checked first or this test would hang. The folder named like a page is passed over as well.
  ASSERT_EQ(::mkfifo((temp / "help/pipe.md").c_str(), 0600), 0);
  HelpLibrary library(temp / "help");
  auto all = titles(library.pages());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"A", "B", "Hidden"}));
  EXPECT_EQ(library.page("B")->body, "plain");
}

TEST_F(HelpLibraryTest, BundledPagesAreThere) {
  auto directory = HelpLibrary::bundledDirectory();
  ASSERT_TRUE(directory);
  HelpLibrary library(directory);
  ASSERT_TRUE(library.page(HelpLibrary::shortcutsPageID));
  ASSERT_TRUE(library.page(HelpLibrary::overviewPageID));
  EXPECT_EQ(library.page(HelpLibrary::shortcutsPageID)->section, "Keyboard");
  EXPECT_EQ(library.page(HelpLibrary::overviewPageID)->section, "The Window");
}

TEST_F(HelpLibraryTest, PageOrder) {
  // The section outranks the order number: G with order 50 comes before T with order 5, because
  // Getting Started precedes Tools. A section without a fixed place, such as Custom, follows the
  // known ones.
  HelpLibrary bySection({makePage("t", "T", "Tools", 5), makePage("c", "C", "Custom", 1),
                         makePage("r", "R", "Reference", 1), makePage("g", "G", "Getting Started", 50)},
                        std::nullopt);
  EXPECT_EQ(titles(bySection.pages()), (std::vector<std::string>{"G", "T", "R", "C"}));
  // Same section and same order, so the title decides. Beta comes before beta although it was
  // given second, which rules out input order.
  HelpLibrary byTitle({makePage("1", "beta"), makePage("2", "Beta"), makePage("3", "Alpha")}, std::nullopt);
  EXPECT_EQ(titles(byTitle.pages()), (std::vector<std::string>{"Alpha", "Beta", "beta"}));
  // Sections without a fixed place share one rank, so the order number sorts across them: C with
  // 0, B with 1, A with 2. A section is a run of neighbouring pages, which is why Zeta appears
  // twice.
  HelpLibrary custom({makePage("a", "A", "Zeta", 2), makePage("b", "B", "Alpha", 1), makePage("c", "C", "Zeta", 0)},
                     std::nullopt);
  const auto sections = custom.sections();
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].name, "Zeta");
  EXPECT_EQ(sections[1].name, "Alpha");
  EXPECT_EQ(titles(sections[2].pages), (std::vector<std::string>{"A"}));
}

TEST_F(HelpLibraryTest, FirstPageWinsAnIdAndBasePagesWinOverExtraPages) {
  // Both pages stay listed, but a lookup by id takes the first one given. That is Second, even
  // though First stands earlier in page order.
  HelpLibrary library({makePage("same", "Second", "Tools"), makePage("same", "First", "Getting Started")}, std::nullopt);
  EXPECT_EQ(library.pages().size(), 2u);
  EXPECT_EQ(library.page("same")->title, "Second");
  // Order 0 puts this page at the head of the list, yet the lookup still returns the base page:
  // where a page is listed has no bearing on who owns an id.
  HelpLibrary::setExtraPages({makePage("same", "Module", "Getting Started", 0, "", "git")}, "git", std::nullopt);
  EXPECT_EQ(library.page("same")->title, "Second");
  EXPECT_EQ(titles(library.pages()), (std::vector<std::string>{"Module", "First", "Second"}));
}

TEST_F(HelpLibraryTest, ExtraPagesComeAndGoForEveryLibrary) {
  HelpLibrary early({makePage("base", "Base")}, std::nullopt);
  // The image root belongs to the source and not to a page, so it is set and removed in the same
  // call as the pages.
  HelpLibrary::setExtraPages({makePage("m", "M")}, "one", std::filesystem::path("/images/one"));
  HelpLibrary::setExtraPages({makePage("n", "N")}, "two", std::nullopt);
  EXPECT_EQ(HelpLibrary::extraImageRoot("one"), std::filesystem::path("/images/one"));
  EXPECT_FALSE(HelpLibrary::extraImageRoot("two"));
  EXPECT_TRUE(early.page("m"));
  HelpLibrary::setExtraPages({}, "one", std::nullopt);
  EXPECT_FALSE(early.page("m"));
  EXPECT_FALSE(HelpLibrary::extraImageRoot("one"));
  HelpLibrary::setExtraPages({makePage("m", "M")}, "one", std::filesystem::path("/images/one"));
  HelpLibrary later({}, std::nullopt);
  EXPECT_EQ(titles(later.pages()), (std::vector<std::string>{"M", "N"}));
  EXPECT_TRUE(early.page("m"));
  // A call replaces what its source had before: m is gone, not joined by m2, and the earlier image
  // root goes with it.
  HelpLibrary::setExtraPages({makePage("m2", "M2")}, "one", std::nullopt);
  EXPECT_FALSE(later.page("m"));
  EXPECT_FALSE(HelpLibrary::extraImageRoot("one"));
}

TEST_F(HelpLibraryTest, ExtraPagesChangeWhileOthersRead) {
  HelpLibrary library({makePage("base", "Base")}, std::nullopt);
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      // Even rounds add the page and odd rounds remove it. The last round is 199, so the writer
      // ends with the set empty and the final count is the base page alone.
      HelpLibrary::setExtraPages(i % 2 ? std::vector<HelpPage>{} : std::vector{makePage("m", "M")}, "one", std::nullopt);
    }
    done = true;
  });
  while (!done) {
    const auto pages = library.pages();
    // A reader sees the set before or after a change, so the count is 1 or 2. EXPECT is used
    // because ASSERT would return from the test while the thread is still joinable, and destroying
    // such a thread ends the process.
    EXPECT_TRUE(pages.size() == 1 || pages.size() == 2);
    EXPECT_TRUE(library.page("base"));
  }
  writer.join();
  EXPECT_EQ(library.pages().size(), 1u);
}

// Being switched off affects what is offered, not what can be reached. Lookups by id, element,
// command and topic still find the page, and so does pages(), while sections() and search() leave
// it out.
TEST_F(HelpLibraryTest, DisabledModulePagesAreFoundButNeitherListedNorSearched) {
  auto gitPage = makePage("git-status", "Git status", "Tools", 1, "Shows git states.", "git");
  gitPage.elements = {"gitBadge"};
  gitPage.commands = {"git.refresh"};
  HelpLibrary library({makePage("other", "Other git page", "Tools", 2)}, std::nullopt);
  HelpLibrary::setExtraPages({gitPage}, "git", std::nullopt);
  // The callback is asked at query time: replacing it further down brings the second search result
  // back without rebuilding the library.
  library.isModuleEnabled = [](const std::string& module) { return module != "git"; };
  EXPECT_EQ(library.page("git-status"), gitPage);
  EXPECT_EQ(library.pageForElement("gitBadge"), gitPage);
  EXPECT_EQ(library.pageForCommand("git.refresh"), gitPage);
  EXPECT_EQ(library.pageForTopic("git.refresh"), gitPage);
  EXPECT_FALSE(library.pageForTopic("nothing"));
  EXPECT_FALSE(library.isListed(gitPage));
  EXPECT_EQ(library.pages().size(), 2u);
  ASSERT_EQ(library.sections().size(), 1u);
  EXPECT_EQ(titles(library.sections()[0].pages), (std::vector<std::string>{"Other git page"}));
  const auto results = library.search("git");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].page().id, "other");
  library.isModuleEnabled = [](const std::string&) { return true; };
  EXPECT_EQ(library.search("git").size(), 2u);
}

TEST_F(HelpLibraryTest, PluginPages) {
  // The module named in the text is overruled by the plugin's own. With no id given, one is built
  // from the plugin and file name, and image paths are moved below the plugin's folder so that
  // plugins cannot collide.
  auto page = HelpLibrary::pluginPage("---\ntitle: Tidy\nmodule: other\n---\nSee ![x](images/a.png) and ![y](images/b.png)",
                                      "acme", "tidy");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->id, "plugin.acme.tidy");
  EXPECT_EQ(page->module, "plugin.acme");
  EXPECT_EQ(page->section, "Plugins");
  EXPECT_EQ(page->title, "Tidy");
  EXPECT_EQ(page->body, "See ![x](plugins/acme/images/a.png) and ![y](plugins/acme/images/b.png)");
  // An id that already carries the plugin prefix is kept, not prefixed again, and the file name x
  // is then unused. The section key is recognised in capitals too.
  EXPECT_EQ(HelpLibrary::pluginPage("---\nid: plugin.acme.tidy\nSECTION: Tools\n---\n", "acme", "x")->id,
            "plugin.acme.tidy");
  EXPECT_EQ(HelpLibrary::pluginPage("---\nid: plugin.acme.tidy\nSECTION: Tools\n---\n", "acme", "x")->section, "Tools");
  // An indented section line does not count as choosing a section, so the page stays under
  // Plugins.
  EXPECT_EQ(HelpLibrary::pluginPage("---\n  section: Tools\n---\n", "acme", "x")->section, "Plugins");
  EXPECT_EQ(HelpLibrary::pluginPage("", "acme", "page")->id, "plugin.acme.page");
}

TEST_F(HelpLibraryTest, PlainText) {
  // The odd cases pin down the order of the steps. In a]](x) the closing ]] of a key marker goes
  // first, leaving (x) as text; taking ](x) first would have left a]. In the case before it,
  // removing ](t) and the backtick leaves ](y), which is gone from the result too. Runs of spaces
  // shrink to one but a tab stays, and inside a code fence # and - survive while an image line is
  // dropped.
  struct Case {
    std::string_view markdown;
    std::string_view plain;
  } cases[] = {
      {"See [copying](help:copy) and **moving**.", "See copying and moving."},
      {"# Title\n\n> > quote\n- item\n| a | b |\n|---|:-:|\n![img](x.png)", "Title quote item a b"},
      {"```\n# kept\n![dropped](x)\n- kept\n```\n`code` [[Cmd+K]]", "# kept - kept code Cmd+K"},
      {"x]`](t)(y) z", "x z"},
      {"a]](x) b", "a(x) b"},
      {"[a](b", "a](b"},
      {"x  \t y", "x \t y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HelpLibrary::plainText(c.markdown), c.plain) << c.markdown;
}

// Keyed by title, so pages in a test that uses this need different titles or one score hides
// another.
std::map<std::string, std::int64_t> scores(const HelpLibrary& library, std::string_view query) {
  std::map<std::string, std::int64_t> result;
  for (const auto& hit : library.search(query)) result[hit.page().title] = hit.score();
  return result;
}

TEST_F(HelpLibraryTest, SearchScores) {
  // Fifteen hits at two points would make 30, but the page is expected to score 20: the body's
  // share stops growing at ten hits.
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += "copy ";
  auto keyworded = makePage("k", "Keyworded");
  keyworded.keywords = {"Duplicate", "COPY"};
  HelpLibrary library({makePage("a", "Copy"), makePage("b", "Copying"), makePage("c", "Safe copy"), keyworded,
                       makePage("copy-page", "By id"), makePage("d", "Body", "Reference", 100, fifteen),
                       makePage("e", "Two hits", "Reference", 100, "Copy **copy** and files"),
                       makePage("f", "Nothing", "Reference", 100, "unrelated")},
                      std::nullopt);
  // An equal title gives 120, a title that starts with the word 80, one that has it further in 50,
  // a keyword 30 and the id 10. Two hits in a body give 2 x 2 = 4. Letter case is ignored, as the
  // keyword COPY shows.
  EXPECT_EQ(scores(library, "copy"), (std::map<std::string, std::int64_t>{{"Copy", 120},
                                                                           {"Copying", 80},
                                                                           {"Safe copy", 50},
                                                                           {"Keyworded", 30},
                                                                           {"By id", 10},
                                                                           {"Body", 20},
                                                                           {"Two hits", 4}}));
  // A page must match both words, so the page titled Copy drops out. The remaining one adds up its
  // words: two hits for copy and one for files give 4 + 2 = 6.
  EXPECT_EQ(scores(library, "Copy files"), (std::map<std::string, std::int64_t>{{"Two hits", 6}}));
  // A blank query finds nothing instead of listing the whole library.
  EXPECT_TRUE(library.search("   \t ").empty());
  EXPECT_TRUE(library.search("").empty());
}

TEST_F(HelpLibraryTest, SearchTiesGoByTitleThenPageOrder) {
  // The four pages score the same. Titles compare by character code, so B comes before a and a
  // before b; the two pages titled B then follow page order, with Getting Started before Tools.
  HelpLibrary library({makePage("1", "b", "Tools", 1, "word"), makePage("2", "B", "Tools", 2, "word"),
                       makePage("3", "a", "Getting Started", 1, "word"), makePage("4", "B", "Getting Started", 1, "word")},
                      std::nullopt);
  std::vector<std::string> ids;
  for (const auto& hit : library.search("word")) ids.push_back(hit.page().id);
  EXPECT_EQ(ids, (std::vector<std::string>{"4", "2", "3", "1"}));
}

// The title is zzz so that this query finds the page without a hit in its body. EXPECT is used
// because ASSERT cannot return from a function that yields a value, hence the guard against an
// empty result.
std::string snippetOf(std::string body, std::string_view query) {
  HelpLibrary library({makePage("p", "zzz", "Reference", 100, std::move(body))}, std::nullopt);
  auto hits = library.search(query);
  EXPECT_EQ(hits.size(), 1u);
  return hits.empty() ? "" : hits[0].snippet();
}

TEST_F(HelpLibraryTest, Snippets) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  std::string text;
  while (text.size() < 400) text += letters;
  // Plain ASCII, so one byte is one cluster and substr can state the expected windows.
  text = text.substr(0, 400);
  std::string early = text;
  // A window starts 70 clusters before the hit. For a hit at 10 that would be below zero, so it
  // starts at 0 and gets no leading ellipsis.
  early.replace(10, 6, "target");
  EXPECT_EQ(snippetOf(early, "target"), early.substr(0, 140) + "…");
  std::string late = text;
  // 200 - 70 = 130, so the window covers 130 up to 270 and text is cut off on both sides.
  late.replace(200, 6, "target");
  EXPECT_EQ(snippetOf(late, "target"), "…" + late.substr(130, 140) + "…");
  const std::string hundred = text.substr(0, 100);
  // The hit is in the title, so the snippet is the start of the body. A hundred characters fit
  // into the 140 and no ellipsis is added.
  EXPECT_EQ(snippetOf(hundred, "zzz"), hundred);
  EXPECT_EQ(snippetOf(text, "zzz"), text.substr(0, 140) + "…");
}

TEST_F(HelpLibraryTest, SnippetWindowsCutBetweenClusters) {
  // Every cluster is one letter with two combining marks; "İ" grows when lower-cased.
  std::string body;
  for (int i = 0; i < 100; ++i) body += "e\u0301\u0323";
  // Lower-cased, the first letter becomes an i plus a combining dot, so positions in the
  // lower-cased text no longer match those in the body. A window measured in the wrong text would
  // start in the wrong place.
  body += "İSTANBUL";
  for (int i = 0; i < 100; ++i) body += "a\u0308";
  const std::string snippet = snippetOf(body, "i\u0307stanbul");
  ASSERT_TRUE(snippet.starts_with("…"));
  ASSERT_TRUE(snippet.ends_with("…"));
  // The ellipsis takes three bytes in UTF-8, so three are cut at the front and six in total.
  const std::string window = snippet.substr(3, snippet.size() - 6);
  const auto clusters = unicode::graphemeClusters(window);
  // The hit is cluster 100, so the window starts at 30 and the hit lies at 100 - 30 = 70. It ends
  // before cluster 170, among the trailing letters that begin at 108.
  ASSERT_EQ(clusters.size(), 140u);
  EXPECT_EQ(clusters.front(), "e\u0301\u0323");
  EXPECT_EQ(clusters[70], "İ");
  EXPECT_EQ(clusters.back(), "a\u0308");
}

}  // namespace
}  // namespace sorvex
