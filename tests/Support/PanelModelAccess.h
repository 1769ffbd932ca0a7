/*
 * Reaches into a PanelModel's private fields and methods through static functions that keep no
 * state of their own, so PanelModel has to grant this class access. The setters assign one field
 * each and run nothing else. A test therefore sets the state it wants first and calls `rebuild`
 * after it, or `show` for items alone.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SorvexCore/Panels/PanelModel.h"

namespace sorvex::testing {

// Sets the state that the listing road drives and runs its private steps, so that panels can be
// built in memory. Tests and benchmarks only.
class PanelModelAccess {
 public:
  static void setAllItems(PanelModel& panel, std::vector<FileItem> items) { panel.allItems_ = std::move(items); }
  static void setGitStatus(PanelModel& panel, std::optional<GitDirectoryStatus> status) {
    panel.gitStatus_ = std::move(status);
  }
  static void setLoading(PanelModel& panel, bool loading) { panel.isLoading_ = loading; }
  static void setPendingCursorName(PanelModel& panel, std::optional<std::string> name) {
    panel.pendingCursorName_ = std::move(name);
  }
  static void setPendingCursorOnFirstItem(PanelModel& panel, bool on) { panel.pendingCursorOnFirstItem_ = on; }
  static void setPartialListing(PanelModel& panel, bool partial) { panel.partialListing_ = partial; }
  static void setPreviousOrder(PanelModel& panel, std::vector<std::filesystem::path> order) {
    panel.previousOrder_ = std::move(order);
  }
  // Stored as given, with no check against the items: a negative index or one past the end goes in
  // unchanged.
  static void setCursorIndex(PanelModel& panel, std::int64_t index) { panel.cursorIndex_ = index; }
  static void setQuickSearchText(PanelModel& panel, std::string text) { panel.quickSearchText_ = std::move(text); }

  static void rebuild(PanelModel& panel, std::optional<std::filesystem::path> keepCursorOn = std::nullopt) {
    panel.rebuild(keepCursorOn);
  }
  // Lists the items as a finished listing would show them.
  static void show(PanelModel& panel, std::vector<FileItem> items) {
    // The items go in before the rebuild, which is given no path to keep the cursor on.
    setAllItems(panel, std::move(items));
    rebuild(panel);
  }
  static std::optional<std::int64_t> neighbourIndex(const PanelModel& panel, const std::filesystem::path& url) {
    return panel.neighbourIndex(url);
  }

  static std::optional<std::int64_t> anchorIndex(const PanelModel& panel) { return panel.anchorIndex_; }
  static bool anchorMarks(const PanelModel& panel) { return panel.anchorMarks_; }
  // A reference to the panel's own field: it must not outlive the panel, and it shows later
  // changes, so copy it to compare before and after.
  static const std::optional<std::string>& pendingCursorName(const PanelModel& panel) {
    return panel.pendingCursorName_;
  }
  static bool pendingCursorOnFirstItem(const PanelModel& panel) { return panel.pendingCursorOnFirstItem_; }
  // Judged only by whether the panel holds a token.
  static bool metadataPassRunning(const PanelModel& panel) { return panel.metadataToken_ != nullptr; }
  static bool watching(const PanelModel& panel) { return panel.watcher_ != nullptr; }
};

}  // namespace sorvex::testing
