/*
 * Turns Markdown help files into pages and answers lookups, section lists and ranked searches over
 * them. Each file goes through parse, which splits optional front matter from the body, and the
 * constructors sort the pages into a base set. Extra pages live in one process-wide store behind
 * its own lock, and each change there raises a version number. merged() compares that number with
 * the one of its cache to decide whether base and extras must be joined again. Lookups, sections
 * and search read the merged set, so extra pages set after a library was built appear on its next
 * call.
 */
#include "SorvexCore/Help/HelpLibrary.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "SorvexCore/Foundation/ResourceBundle.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Help/HelpText.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/FileManager.h"
#include "SorvexCore/Platform/SystemFileManager.h"

namespace sorvex {
namespace {

using unicode::trimmedBlanks;
using unicode::trimmedWhitespace;

// "+7", "-2", "007"; none for anything else or out of range.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Catches both an empty text and a lone sign; text.front() below relies on it.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the minus sign kept so that the most negative value is in range.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Splits at commas, with or without surrounding brackets: "[copy, -, move]" gives "copy" and
// "move". Empty items and a lone "-" are dropped, so "-" can stand for an empty list.
std::vector<std::string> list(std::string_view value) {
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') value = value.substr(1, value.size() - 2);
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    std::string_view item = trimmedBlanks(value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                           : comma - start));
    if (!item.empty() && item != "-") items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

// Takes off one pair of matching quotes. The size check keeps a single quote character from
// counting as both ends.
std::string_view unquoted(std::string_view value) {
  if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                            (value.front() == '\'' && value.back() == '\''))) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

// The front matter counts only when the first line is "---" and a later line closes it; otherwise
// the whole text is body. Missing fields get defaults, so even an empty text yields a page, with
// `fallbackID` as its id and title.
std::optional<HelpPage> HelpLibrary::parse(std::string_view text, std::string_view fallbackID) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only in front of an LF; a lone CR stays in the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }

  // The views point into `normalized`, which must stay unchanged while they are in use. The loop
  // adds a line before it tests for the end, so lines.front() exists even for an empty text.
  std::vector<std::string_view> lines;
  std::string_view rest = normalized;
  while (true) {
    std::size_t feed = rest.find('\n');
    lines.push_back(rest.substr(0, feed));
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }

  std::map<std::string, std::string, std::less<>> matter;
  std::size_t bodyStart = 0;
  if (trimmedBlanks(lines.front()) == "---") {
    for (std::size_t close = 1; close < lines.size(); ++close) {
      // The first closing "---" ends the front matter; later ones belong to the body.
      if (trimmedBlanks(lines[close]) != "---") continue;
      for (std::size_t i = 1; i < close; ++i) {
        // Splits at the first colon only, so "title: Copy: basics" keeps "Copy: basics" as its
        // value. A line without a colon is skipped.
        std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = unicode::lowercased(trimmedBlanks(lines[i].substr(0, colon)));
        // A key given twice keeps its last value.
        matter.insert_or_assign(std::move(key), std::string(unquoted(trimmedBlanks(lines[i].substr(colon + 1)))));
      }
      bodyStart = close + 1;
      break;
    }
  }

  std::string body;
  for (std::size_t i = bodyStart; i < lines.size(); ++i) {
    if (i > bodyStart) body += '\n';
    body += lines[i];
  }

  // A null pointer means the key is absent, which the fields below can tell apart from a key with
  // an empty value.
  auto value = [&](std::string_view key) -> const std::string* {
    auto found = matter.find(key);
    return found == matter.end() ? nullptr : &found->second;
  };
  HelpPage page;
  const std::string* id = value("id");
  // An empty id falls back like a missing one, since pages are looked up by id.
  page.id = id && !id->empty() ? *id : std::string(fallbackID);
  const std::string* title = value("title");
  page.title = title ? *title : page.id;
  const std::string* section = value("section");
  page.section = section ? *section : "Reference";
  const std::string* order = value("order");
  // A missing order, one that is no integer and one out of range all become 100.
  page.order = order ? decimalInteger(*order).value_or(100) : 100;
  if (const auto* elements = value("elements")) page.elements = list(*elements);
  if (const auto* commands = value("commands")) page.commands = list(*commands);
  if (const auto* keywords = value("keywords")) page.keywords = list(*keywords);
  page.body = std::string(trimmedWhitespace(body));
  if (const auto* module = value("module"); module && !module->empty()) page.module = *module;
  return page;
}

}  // namespace sorvex

namespace sorvex {
namespace {

// The pages that modules and plugins contribute, shared by every library of the process.
struct ExtraPages {
  // Guards the three members below; every access to them takes it first.
  std::mutex lock;
  // Keyed by source. The map's order fixes the order in which sources are joined, and so how full
  // ties in the page order come out.
  std::map<std::string, std::vector<HelpPage>> pages;
  std::map<std::string, std::filesystem::path> roots;
  // Raised by each setExtraPages call; a library whose cache carries another number rebuilds it.
  std::int64_t version = 0;
};

// A function-local static is built on first use, so it is ready even for calls made during static
// initialization elsewhere.
ExtraPages& extras() {
  static ExtraPages shared;
  return shared;
}

// A section that is not in the list gets the list's size, 15, and so sorts after "Reference" at
// 14.
std::size_t sectionIndex(const std::string& section) {
  const auto& order = HelpLibrary::sectionOrder();
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), section) - order.begin());
}

// Orders by section, then order number, then title. The sort is stable, so full ties keep their
// incoming order, which in a merged set puts base pages before extra ones.
void sortInPageOrder(std::vector<HelpPage>& pages) {
  std::stable_sort(pages.begin(), pages.end(), [](const HelpPage& a, const HelpPage& b) {
    const std::size_t sa = sectionIndex(a.section);
    const std::size_t sb = sectionIndex(b.section);
    if (sa != sb) return sa < sb;
    if (a.order != b.order) return a.order < b.order;
    return a.title < b.title;  // UTF-8 byte order is code-point order
  });
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Replaces from left to right and does not scan inserted text again. `what` must not be empty, or
// the search would never move on.
std::string replacingAll(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(what, start)) != std::string_view::npos; start = at + what.size()) {
    out.append(text.substr(start, at - start));
    out.append(with);
  }
  out.append(text.substr(start));
  return out;
}

// Lower-cases the query and splits it at White_Space. No term is ever empty, which the searches
// below need: an empty term would be found everywhere.
std::vector<std::string> terms(std::string_view query) {
  std::vector<std::string> result;
  std::u32string current;
  for (char32_t c : unicode::toUTF32(unicode::lowercased(query))) {
    if (unicode::isWhitespace(c)) {
      if (!current.empty()) result.push_back(unicode::toUTF8(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) result.push_back(unicode::toUTF8(current));
  return result;
}

// Counts matches that do not overlap, up to `limit`; "aaaa" holds "aa" twice.
std::size_t occurrences(std::string_view text, std::string_view term, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t at = text.find(term); at != std::string_view::npos && count < limit;
       at = text.find(term, at + term.size())) {
    ++count;
  }
  return count;
}

// Plain ASCII characters take the short path, which spares a Unicode call for nearly every
// character of an English text.
std::string lowerCluster(std::string_view cluster) {
  if (cluster.size() == 1) {
    const char c = cluster[0];
    return std::string(1, c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return unicode::lowercased(cluster);
}

// The text around the first term found, counted in user-perceived characters: the terms are
// looked for in the text lower-cased cluster by cluster, so an offset there is a cluster of the
// original too.
std::string snippet(std::string_view text, const std::vector<std::string>& terms, std::size_t radius) {
  const helpText::Clusters characters(text);
  const std::size_t count = characters.size();
  std::string lower;
  std::vector<std::size_t> clusterAt;  // the cluster of each byte of `lower`
  for (std::size_t i = 0; i < count; ++i) {
    // Lower-casing can change the number of bytes, so each byte produced records the cluster it
    // came from. Offsets in `lower` would otherwise not fit the original.
    const std::string piece = lowerCluster(characters[i].text);
    lower += piece;
    clusterAt.insert(clusterAt.end(), piece.size(), i);
  }
  // Terms are tried in query order, so the first one present decides the place, even if another
  // occurs earlier in the text.
  for (const auto& term : terms) {
    const std::size_t at = lower.find(term);
    if (at == std::string::npos) continue;
    const std::size_t n = clusterAt[at];
    // With radius 70, a match at cluster 100 shows clusters 30 up to 170, with "…" at each cut
    // end. A match at cluster 40 starts at 0, where the subtraction would otherwise wrap below
    // zero.
    const std::size_t start = n > radius ? n - radius : 0;
    const std::size_t end = std::min(start + 2 * radius, count);
    std::string result = n > radius ? "…" : "";
    result += unicode::trimmedBlanks(characters.slice(start, end));
    if (end < count) result += "…";
    return result;
  }
  // No term is in the text, as when only the title or keywords matched: the beginning is shown
  // instead.
  std::string result(characters.slice(0, std::min(count, 2 * radius)));
  if (count > 2 * radius) result += "…";
  return result;
}

// Everything from a "](" through the first ")" after it goes, leftmost first, until a "](" has no
// ")" after it; each removal can join a "]" and a "(" into a new "](", which the scan then meets.
std::string withoutLinkTargets(std::string_view line) {
  // nextParen[i] is the position of the first ")" at or after i, or line.size() when there is
  // none. The extra entry at the end keeps i + 1 a valid index. One backward pass fills it, so no
  // "](" needs a search of its own.
  std::vector<std::size_t> nextParen(line.size() + 1, line.size());
  for (std::size_t i = line.size(); i-- > 0;) nextParen[i] = line[i] == ')' ? i : nextParen[i + 1];
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    out += line[i];
    // Looks at `out` and not at `line`, so that joined pairs count: in "]](x)(y)" removing "](x)"
    // leaves "]", the next "(" makes a new "](", and the result is empty.
    if (line[i] != '(' || out.size() < 2 || out[out.size() - 2] != ']') continue;
    const std::size_t close = nextParen[i + 1];
    // Without a ")" from here on, no later "](" can be closed either, so the rest is copied as it
    // is.
    if (close == line.size()) {
      out.append(line.substr(i + 1));
      break;
    }
    out.resize(out.size() - 2);
    i = close;
  }
  return out;
}

}  // namespace

// Gives the order of the sections in the library. Pages are matched to it by exact text, so a
// renamed entry here sends pages with the old name to the end.
const std::vector<std::string>& HelpLibrary::sectionOrder() {
  static const std::vector<std::string> order{
      "Getting Started", "The Window", "Panels and Files", "Viewing Files", "File Operations",
      "Archives and Sharing", "Search and Navigation", "Command Line and Scripts", "Tools", "Themes",
      "Keyboard", "AI Agents", "Settings", "Plugins", "Reference"};
  return order;
}

// Reads every ".md" file of the directory and hands the pages to the other constructor. A missing
// or unreadable directory gives a library without base pages, and unreadable or ill-formed files
// are skipped. `directory` is passed on as a copy because the lambda reads it by reference and the
// order in which arguments are evaluated is not fixed.
HelpLibrary::HelpLibrary(std::optional<std::filesystem::path> directory, ShortcutsProvider shortcutsProvider)
    : HelpLibrary(
          [&] {
            std::vector<HelpPage> pages;
            if (!directory) return pages;
            auto names = SystemFileManager::shared().contents(*directory);
            if (!names) return pages;
            for (const auto& name : *names) {
              const std::filesystem::path file = *directory / name;
              if (unicode::lowercased(file.extension().string()) != ".md") continue;
              auto text = readWholeFile(file);
              if (!text || !unicode::isValidUTF8(*text)) continue;
              if (auto page = parse(*text, file.stem().string())) pages.push_back(std::move(*page));
            }
            return pages;
          }(),
          directory, std::move(shortcutsProvider)) {}

HelpLibrary::HelpLibrary(std::vector<HelpPage> pages, std::optional<std::filesystem::path> directory,
                         ShortcutsProvider shortcutsProvider)
    : shortcutsProvider(std::move(shortcutsProvider)), directory_(std::move(directory)) {
  auto base = std::make_shared<Merged>();
  // Runs before the sort, so of two pages with one id the first in the given order is the one
  // found by id. Both stay in the page list.
  for (const auto& page : pages) base->byID.try_emplace(page.id, page);
  sortInPageOrder(pages);
  base->pages = std::move(pages);
  base_ = std::move(base);
}

std::optional<std::filesystem::path> HelpLibrary::bundledDirectory() {
  const auto& bundle = SorvexResources::bundle();
  if (!bundle) return std::nullopt;
  return bundle->resourcePath("Help");
}

std::optional<std::filesystem::path> HelpLibrary::imagesDirectory() const {
  if (!directory_) return std::nullopt;
  return *directory_ / "images";
}

// Replaces everything the source contributed before. An empty list removes the source with its
// image root, and a call without an image root forgets an earlier one.
void HelpLibrary::setExtraPages(std::vector<HelpPage> pages, const std::string& source,
                                std::optional<std::filesystem::path> imageRoot) {
  ExtraPages& shared = extras();
  std::lock_guard lock(shared.lock);
  if (pages.empty()) {
    shared.pages.erase(source);
    shared.roots.erase(source);
  } else {
    shared.pages.insert_or_assign(source, std::move(pages));
    if (imageRoot) {
      shared.roots.insert_or_assign(source, std::move(*imageRoot));
    } else {
      shared.roots.erase(source);
    }
  }
  // Raised while the lock is still held, so that a reader gets the new pages and the new number
  // together.
  ++shared.version;
}

std::optional<std::filesystem::path> HelpLibrary::extraImageRoot(const std::string& source) {
  ExtraPages& shared = extras();
  std::lock_guard lock(shared.lock);
  auto found = shared.roots.find(source);
  if (found == shared.roots.end()) return std::nullopt;
  return found->second;
}

// Puts the page into the plugin's own id space: "intro" of plugin "git" becomes
// "plugin.git.intro", and an id that already has the prefix does not get it twice. The module name
// set here is what isListed checks.
std::optional<HelpPage> HelpLibrary::pluginPage(std::string_view text, std::string_view plugin, std::string_view name) {
  auto page = parse(text, name);
  if (!page) return std::nullopt;
  const std::string prefix = "plugin." + std::string(plugin) + ".";
  std::string_view rest = page->id;
  if (startsWith(rest, prefix)) rest.remove_prefix(prefix.size());
  // `rest` points into the old id; the new string is complete before the assignment replaces it.
  page->id = prefix + std::string(rest);
  page->module = "plugin." + std::string(plugin);
  std::string lower(text);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // parse fills in "Reference" for an absent section, so the page alone cannot tell whether one
  // was given. The source text is searched for a line that starts with "section:" instead.
  if (lower.find("\nsection:") == std::string::npos) page->section = "Plugins";
  // "](images/a.png)" of plugin "git" becomes "](plugins/git/images/a.png)", which keeps its
  // images apart from those of other plugins.
  page->body = replacingAll(page->body, "](images/", "](plugins/" + std::string(plugin) + "/images/");
  return page;
}

// Copies the extra pages under the shared lock and releases it before taking mergeLock_, so the
// two locks are never held together here and sorting does not block other libraries.
std::shared_ptr<const HelpLibrary::Merged> HelpLibrary::merged() const {
  std::int64_t version;
  std::map<std::string, std::vector<HelpPage>> extra;
  {
    ExtraPages& shared = extras();
    std::lock_guard lock(shared.lock);
    version = shared.version;
    extra = shared.pages;
  }
  std::lock_guard lock(mergeLock_);
  // The pointer is tested too, because a matching number alone does not mean that a set was ever
  // built.
  if (version == mergedVersion_ && mergedCache_) return mergedCache_;
  // Without extra pages the base set itself is shared, not copied.
  std::shared_ptr<const Merged> result = base_;
  if (!extra.empty()) {
    auto combined = std::make_shared<Merged>();
    combined->pages = base_->pages;
    for (auto& [source, pages] : extra) {
      for (auto& page : pages) combined->pages.push_back(std::move(page));
    }
    sortInPageOrder(combined->pages);
    // Base ids go in first and try_emplace keeps what is there, so an extra page cannot take over
    // the id of a base page.
    combined->byID = base_->byID;
    for (const auto& page : combined->pages) combined->byID.try_emplace(page.id, page);
    result = std::move(combined);
  }
  mergedVersion_ = version;
  mergedCache_ = result;
  return result;
}

std::vector<HelpPage> HelpLibrary::pages() const { return merged()->pages; }

std::optional<HelpPage> HelpLibrary::page(std::string_view id) const {
  // Holds the set for the whole call, so `found` stays valid even if another thread replaces the
  // cache.
  const auto all = merged();
  auto found = all->byID.find(id);
  if (found == all->byID.end()) return std::nullopt;
  return found->second;
}

// When several pages name the element, the first in page order wins.
std::optional<HelpPage> HelpLibrary::pageForElement(std::string_view element) const {
  for (const auto& page : merged()->pages) {
    if (std::find(page.elements.begin(), page.elements.end(), element) != page.elements.end()) return page;
  }
  return std::nullopt;
}

std::optional<HelpPage> HelpLibrary::pageForCommand(std::string_view command) const {
  for (const auto& page : merged()->pages) {
    if (std::find(page.commands.begin(), page.commands.end(), command) != page.commands.end()) return page;
  }
  return std::nullopt;
}

// An id goes before an element, and an element before a command, when one word fits several.
std::optional<HelpPage> HelpLibrary::pageForTopic(std::string_view topic) const {
  if (auto found = page(topic)) return found;
  if (auto found = pageForElement(topic)) return found;
  return pageForCommand(topic);
}

// A page without a module is listed, and so is every page while no isModuleEnabled is set. Only
// sections and search ask this; lookups by id, element or command also find pages of disabled
// modules.
bool HelpLibrary::isListed(const HelpPage& page) const {
  return !page.module || !isModuleEnabled || isModuleEnabled(*page.module);
}

std::vector<HelpSection> HelpLibrary::sections() const {
  std::vector<HelpSection> result;
  for (const auto& page : merged()->pages) {
    if (!isListed(page)) continue;
    // Opens a group whenever the section name changes, which relies on the page order. Hidden
    // pages are skipped first, so no group is ever empty.
    if (result.empty() || result.back().name != page.section) result.push_back({page.section, {}});
    result.back().pages.push_back(page);
  }
  return result;
}

// A page is a result only if each term matches its title, keywords, id or body. The points of all
// terms are added up, and higher totals come first.
std::vector<HelpSearchResult> HelpLibrary::search(std::string_view query) const {
  const std::vector<std::string> words = terms(query);
  if (words.empty()) return {};
  std::vector<HelpSearchResult> results;
  for (const auto& page : merged()->pages) {
    if (!isListed(page)) continue;
    const std::string title = unicode::lowercased(page.title);
    std::string keywords;
    for (const auto& keyword : page.keywords) {
      // The space keeps a term from matching across the end of one keyword and the start of the
      // next, as terms contain no white space.
      if (!keywords.empty()) keywords += ' ';
      keywords += keyword;
    }
    keywords = unicode::lowercased(keywords);
    const std::string plain = plainText(page.body);
    const std::string body = unicode::lowercased(plain);
    std::int64_t score = 0;
    bool everyTermMatches = true;
    for (const auto& term : words) {
      std::int64_t points = 0;
      // Only the best title match counts. For "copy", the title "Copy Files" gives 80; with one
      // keyword match and three uses in the body, the term earns 80 + 30 + 6 = 116.
      if (title == term) points += 120;
      else if (startsWith(title, term)) points += 80;
      else if (title.find(term) != std::string::npos) points += 50;
      if (keywords.find(term) != std::string::npos) points += 30;
      if (page.id.find(term) != std::string::npos) points += 10;
      // Capped at ten uses, or 20 points, so that a long page cannot outrank a title match by
      // repetition.
      points += 2 * static_cast<std::int64_t>(occurrences(body, term, 10));
      if (points == 0) {
        everyTermMatches = false;
        break;
      }
      score += points;
    }
    // The snippet is cut from `plain`, not from the lower-cased body, so it shows the original
    // spelling.
    if (everyTermMatches) results.emplace_back(page, snippet(plain, words, 70), score);
  }
  std::stable_sort(results.begin(), results.end(), [](const HelpSearchResult& a, const HelpSearchResult& b) {
    if (a.score() != b.score()) return a.score() > b.score();
    return a.page().title < b.page().title;
  });
  return results;
}

// Reduces Markdown to one line of words for search and snippets. Fence markers and lines starting
// with an image are dropped, while the text inside a fence is kept.
std::string HelpLibrary::plainText(std::string_view markdown) {
  std::string joined;
  bool inFence = false;
  std::string_view rest = markdown;
  while (true) {
    const std::size_t feed = rest.find('\n');
    std::string_view line = trimmedBlanks(rest.substr(0, feed));
    const bool last = feed == std::string_view::npos;
    if (!last) rest.remove_prefix(feed + 1);
    std::string kept;
    if (startsWith(line, "```")) {
      inFence = !inFence;
    } else if (!startsWith(line, "![")) {
      std::string text(line);
      // Headings, quotes, tables and bullets are markup only outside a fence; inside, a leading
      // "#" or "|" is content. The loop also clears nested marks, so "> ## Note" becomes "Note".
      if (!inFence) {
        while (startsWith(line, "#") || startsWith(line, ">")) line = trimmedBlanks(line.substr(1));
        text = line;
        if (startsWith(line, "|")) {
          // A table's separator row such as "|---|:-:|" has no words and is dropped; in other rows
          // the bars become spaces, so that neighbouring cells do not run together.
          if (line.find_first_not_of("|-: ") == std::string_view::npos) text.clear();
          else std::replace(text.begin(), text.end(), '|', ' ');
        }
        if (startsWith(text, "- ")) text.erase(0, 2);
      }
      text = replacingAll(text, "**", "");
      text = replacingAll(text, "[[", "");
      // Goes before the link step, so that "[[F5]](x)" keeps its parentheses as "F5(x)" and is not
      // read as a link.
      text = replacingAll(text, "]]", "");
      text = replacingAll(text, "`", "");
      // Targets go first, since they are recognized by "](", and then the opening brackets:
      // "[Copy](copy.md) now" becomes "[Copy now" and then "Copy now".
      text = replacingAll(withoutLinkTargets(text), "[", "");
      kept = std::move(text);
    }
    if (!kept.empty()) {
      joined += ' ';
      joined += kept;
    }
    if (last) break;
  }
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    // Squeezes runs of spaces and drops leading ones, including the space put before the first
    // line. At most one space can be left at the end, so a single pop_back is enough.
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace sorvex
