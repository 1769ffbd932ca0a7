/*
 * Keeps the tabs of one panel side as shared models plus the index of the active one, and turns
 * them to and from saved lists. Rebuilding only makes the models and sets their view options;
 * loadAll must follow before any of them lists its folder, whereas add starts the load of its own
 * tab. The persisted lists all follow tab order, so the restoring constructor can match them up by
 * position. Every change of tabs or selection settles both fields first and then calls changed(),
 * so a listener sees an index that fits.
 */
#include "SorvexCore/Panels/PanelTabs.h"

#include <algorithm>
#include <utility>

#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {

namespace {

struct TabDescription {
  std::filesystem::path directory;
  PanelViewMode viewMode = PanelViewMode::detailed;
  ThumbnailSize thumbnailSize = ThumbnailSize::medium;
  bool previewPane = false;
  double previewFraction = 0.5;
};

// A saved list may be shorter than the list of paths; positions past its end get the fallback.
template <typename T>
T savedAt(const std::vector<T>& values, std::size_t index, T fallback) {
  return index < values.size() ? values[index] : fallback;
}

}  // namespace

PanelTabs::PanelTabs(std::shared_ptr<PanelModel> initial) { tabs_.push_back(std::move(initial)); }

PanelTabs::PanelTabs(const std::vector<std::string>& paths, std::int64_t activeTab, SortDescriptor sort,
                     bool showHidden, const std::vector<PanelViewMode>& viewModes,
                     const std::vector<ThumbnailSize>& thumbnailSizes, const std::vector<bool>& previewPanes,
                     const std::vector<double>& previewFractions, const IsDirectory& isDirectory) {
  auto describe = [&](std::filesystem::path directory, std::size_t position) {
    return TabDescription{std::move(directory), savedAt(viewModes, position, PanelViewMode::detailed),
                          savedAt(thumbnailSizes, position, ThumbnailSize::medium),
                          savedAt(previewPanes, position, false), savedAt(previewFractions, position, 0.5)};
  };
  std::vector<TabDescription> kept;
  std::size_t active = 0;
  for (std::size_t position = 0; position < paths.size(); ++position) {
    if (!isDirectory(paths[position])) continue;
    // A tab's position shifts when earlier paths are dropped, so the active index is counted in
    // kept tabs: with three paths, the second rejected and activeTab 2, the third is reached with
    // one tab kept and active becomes 1. If the active path itself is rejected, or activeTab is
    // negative, the first kept tab is active.
    if (activeTab >= 0 && static_cast<std::uint64_t>(activeTab) == position) active = kept.size();
    kept.push_back(describe(paths[position], position));
  }
  // The home tab takes the view settings saved at position 0, even though that path was dropped.
  if (kept.empty()) kept.push_back(describe(homeDirectory(), 0));

  for (const TabDescription& tab : kept) {
    auto model = PanelModel::make(tab.directory, sort, showHidden);
    model->setViewMode(tab.viewMode);
    model->setThumbnailSize(tab.thumbnailSize);
    model->setPreviewPane(tab.previewPane);
    model->setPreviewFraction(tab.previewFraction);
    tabs_.push_back(std::move(model));
  }
  activeIndex_ = std::min(active, tabs_.size() - 1);
}

bool PanelTabs::directoryExists(const std::string& path) {
  auto status = fileStatusFollowingLinks(path);
  return status && status->isDirectory();
}

void PanelTabs::loadAll() {
  const auto activeTab = tabs_[activeIndex_];
  activeTab->load(activeTab->directory(), std::nullopt, false, false);
  for (const auto& tab : tabs_) {
    // Comparing pointers skips the tab already loaded above, so each tab is loaded once.
    if (tab != activeTab) tab->load(tab->directory(), std::nullopt, false, false);
  }
}

std::vector<std::string> PanelTabs::persistedPaths() const {
  std::vector<std::string> paths;
  paths.reserve(tabs_.size());
  for (const auto& tab : tabs_) {
    std::string path = tab->directory().native();
    if (auto provider = tab->contentProvider()) path = provider->root(tab->directory()).native();
    // Checked after the provider's root has replaced the path, so both kinds of path are covered.
    if (!unicode::isValidUTF8(path)) path = unicode::sanitizedUTF8(path);
    paths.push_back(std::move(path));
  }
  return paths;
}

std::vector<PanelViewMode> PanelTabs::persistedViewModes() const { return eachTab(&PanelModel::viewMode); }

std::vector<ThumbnailSize> PanelTabs::persistedThumbnailSizes() const { return eachTab(&PanelModel::thumbnailSize); }

std::vector<bool> PanelTabs::persistedPreviewPanes() const { return eachTab(&PanelModel::previewPane); }

std::vector<double> PanelTabs::persistedPreviewFractions() const { return eachTab(&PanelModel::previewFraction); }

std::shared_ptr<PanelModel> PanelTabs::add(const std::filesystem::path& directory, bool activate) {
  const PanelModel& current = active();
  auto model = PanelModel::make(directory, current.sortDescriptor(), current.showHidden());
  model->setViewMode(current.viewMode());
  model->setThumbnailSize(current.thumbnailSize());
  model->setPreviewPane(current.previewPane());
  model->setPreviewFraction(current.previewFraction());
  // Inserting behind the active tab leaves activeIndex_ correct as it is; with tab 1 active the
  // new one becomes 2, and activating it is a single increment. Growing the vector moves only the
  // pointers, so `current` still refers to the same model.
  tabs_.insert(tabs_.begin() + static_cast<std::ptrdiff_t>(activeIndex_ + 1), model);
  if (activate) ++activeIndex_;
  // Listeners learn of the tab before its load starts.
  changed();
  model->load(directory, std::nullopt, true, false);
  return model;
}

void PanelTabs::close(std::size_t index) {
  if (tabs_.size() < 2 || index >= tabs_.size()) return;
  // This copy keeps the model alive through the erase and the listener call.
  const auto closed = tabs_[index];
  closed->cancelLoading();
  tabs_.erase(tabs_.begin() + static_cast<std::ptrdiff_t>(index));
  // With four tabs and 2 active, closing 0 gives 1, the same model, while closing 2 keeps 2, now
  // the right neighbour. With 3 active, closing any tab leaves the index past the end, and the
  // last tab is right in each case.
  if (activeIndex_ < tabs_.size()) {
    if (index < activeIndex_) --activeIndex_;
  } else {
    activeIndex_ = tabs_.size() - 1;
  }
  changed();
}

void PanelTabs::activate(std::size_t index) {
  if (index >= tabs_.size() || index == activeIndex_) return;
  activeIndex_ = index;
  changed();
}

void PanelTabs::activateNext() { activate((activeIndex_ + 1) % tabs_.size()); }

// Adding the size before subtracting keeps the unsigned index from wrapping below zero: from 0 of
// three tabs, (0 + 3 - 1) % 3 is 2. With a single tab the result is the current index, and
// activate does nothing.
void PanelTabs::activatePrevious() { activate((activeIndex_ + tabs_.size() - 1) % tabs_.size()); }

void PanelTabs::changed() {
  if (onChange) onChange(*this);
}

}  // namespace sorvex
