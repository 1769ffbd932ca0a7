#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SorvexCore/Help/HelpPage.h"

namespace sorvex {

struct Theme;

// One heading of the keyboard-shortcuts page: a category of commands, each row a command's title
// and its key combinations ("\n" between alternatives).
struct HelpShortcutGroup {
  struct Row {
    std::string keys;
    std::string title;
    friend bool operator==(const Row&, const Row&) = default;
  };
  std::string category;
  std::vector<Row> rows;

  HelpShortcutGroup() = default;
  HelpShortcutGroup(std::string category, std::vector<Row> rows) : category(std::move(category)), rows(std::move(rows)) {}
  friend bool operator==(const HelpShortcutGroup&, const HelpShortcutGroup&) = default;
};

struct HelpShortcuts {
  std::string profileName;
  std::vector<HelpShortcutGroup> groups;
};

// One hit of a help search.
class HelpSearchResult {
 public:
  HelpSearchResult(HelpPage page, std::string snippet, std::int64_t score)
      : page_(std::move(page)), snippet_(std::move(snippet)), score_(score) {}
  const HelpPage& page() const { return page_; }
  // Plain text around the first matching term (not HTML: a host escapes it before showing it).
  const std::string& snippet() const { return snippet_; }
  std::int64_t score() const { return score_; }
  friend bool operator==(const HelpSearchResult&, const HelpSearchResult&) = default;

 private:
  HelpPage page_;
  std::string snippet_;
  std::int64_t score_;
};

struct HelpSection {
  std::string name;
  std::vector<HelpPage> pages;
  friend bool operator==(const HelpSection&, const HelpSection&) = default;
};

// The help pages of the core, its modules and its plugins, in one fixed order: looked up, listed by
// section, searched and rendered. Pages of a disabled module are found by lookups but neither
// listed nor searched. Safe from any thread; the two callbacks are set by the host before use.
class HelpLibrary {
 public:
  using ShortcutsProvider = std::function<HelpShortcuts()>;

  // The warning above a page (for a page whose module is disabled), with one action link.
  struct Banner {
    std::string text;
    std::string actionTitle;
    std::string href;
    Banner(std::string text, std::string actionTitle, std::string href)
        : text(std::move(text)), actionTitle(std::move(actionTitle)), href(std::move(href)) {}
  };

  static const std::vector<std::string>& sectionOrder();
  static constexpr std::string_view shortcutsPageID = "keyboard-shortcuts";
  static constexpr std::string_view overviewPageID = "window-overview";

  // The ".md" files of the folder (not recursing; unreadable ones skipped; an unreadable folder
  // gives no pages).
  explicit HelpLibrary(std::optional<std::filesystem::path> directory = std::nullopt,
                       ShortcutsProvider shortcutsProvider = nullptr);
  HelpLibrary(std::vector<HelpPage> pages, std::optional<std::filesystem::path> directory,
              ShortcutsProvider shortcutsProvider = nullptr);
  HelpLibrary(const HelpLibrary&) = delete;
  HelpLibrary& operator=(const HelpLibrary&) = delete;

  // The "Help" resource of the core's bundle.
  static std::optional<std::filesystem::path> bundledDirectory();
  const std::optional<std::filesystem::path>& directory() const { return directory_; }
  std::optional<std::filesystem::path> imagesDirectory() const;

  ShortcutsProvider shortcutsProvider;
  std::function<bool(const std::string&)> isModuleEnabled = [](const std::string&) { return true; };

  // Pages of modules and plugins, shared by every library of the process; an empty list removes
  // the source.
  static void setExtraPages(std::vector<HelpPage> pages, const std::string& source,
                            std::optional<std::filesystem::path> imageRoot);
  static std::optional<std::filesystem::path> extraImageRoot(const std::string& source);
  // A plugin's page: its id and module under "plugin.<id>", its section "Plugins" unless it names
  // one, its image links under "plugins/<id>/images/".
  static std::optional<HelpPage> pluginPage(std::string_view text, std::string_view plugin, std::string_view page);

  // Reads one Markdown help page with its optional "---" front matter. Lenient: every text gives
  // a page (a text without front matter is all body, with the default fields), so the result is
  // never empty; callers still treat an empty result as an unreadable page.
  static std::optional<HelpPage> parse(std::string_view text, std::string_view fallbackID);

  std::vector<HelpPage> pages() const;
  std::optional<HelpPage> page(std::string_view id) const;
  std::optional<HelpPage> pageForElement(std::string_view element) const;
  std::optional<HelpPage> pageForCommand(std::string_view command) const;
  std::optional<HelpPage> pageForTopic(std::string_view topic) const;
  bool isListed(const HelpPage& page) const;
  std::vector<HelpSection> sections() const;
  std::vector<HelpSearchResult> search(std::string_view query) const;
  // The words of a Markdown text without its markup, for search and snippets.
  static std::string plainText(std::string_view markdown);

  // The page's body fragment: header, Markdown, shortcut tables, pager.
  std::string renderBody(const HelpPage& page) const;
  // A whole HTML document whose strict content policy lets nothing run.
  std::string renderHTML(const HelpPage& page, const Theme& theme, const std::optional<Banner>& banner) const;
  static std::string css(const Theme& theme);

 private:
  using Index = std::map<std::string, HelpPage, std::less<>>;
  struct Merged {
    std::vector<HelpPage> pages;
    Index byID;
  };
  std::shared_ptr<const Merged> merged() const;

  std::optional<std::filesystem::path> directory_;
  std::shared_ptr<const Merged> base_;
  mutable std::mutex mergeLock_;
  mutable std::int64_t mergedVersion_ = -1;
  mutable std::shared_ptr<const Merged> mergedCache_;
};

}  // namespace sorvex
