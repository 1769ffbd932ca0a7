#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SorvexCore/FileSystem/Sorter.h"
#include "SorvexCore/Panels/PanelModel.h"
#include "SorvexCore/Settings/PanelViewMode.h"

namespace sorvex {

// The ordered tabs of one panel side and which of them is active. Never empty. Lives on the main
// queue.
class PanelTabs final {
 public:
  using IsDirectory = std::function<bool(const std::string& path)>;

  explicit PanelTabs(std::shared_ptr<PanelModel> initial);
  // A side rebuilt from saved values. Paths that `isDirectory` rejects are dropped; the per-tab
  // lists are read by saved position, so a dropped path does not shift the ones after it. With no
  // path left, one tab opens the home folder. Nothing is listed yet.
  PanelTabs(const std::vector<std::string>& paths, std::int64_t activeTab, SortDescriptor sort, bool showHidden,
            const std::vector<PanelViewMode>& viewModes, const std::vector<ThumbnailSize>& thumbnailSizes,
            const std::vector<bool>& previewPanes, const std::vector<double>& previewFractions,
            const IsDirectory& isDirectory = directoryExists);

  // Whether the path leads, through links too, to a folder.
  static bool directoryExists(const std::string& path);

  const std::vector<std::shared_ptr<PanelModel>>& tabs() const { return tabs_; }
  std::size_t activeIndex() const { return activeIndex_; }
  PanelModel& active() const { return *tabs_[activeIndex_]; }
  const std::shared_ptr<PanelModel>& activeModel() const { return tabs_[activeIndex_]; }

  // Told after a tab was added or closed and after the active tab changed.
  std::function<void(PanelTabs&)> onChange;

  // Lists every tab, the active one first.
  void loadAll();

  // What to save, per tab. A served location is saved as the folder it belongs to; a path that is
  // not UTF-8 is saved with U+FFFD in place of what is not.
  std::vector<std::string> persistedPaths() const;
  std::vector<PanelViewMode> persistedViewModes() const;
  std::vector<ThumbnailSize> persistedThumbnailSizes() const;
  std::vector<bool> persistedPreviewPanes() const;
  std::vector<double> persistedPreviewFractions() const;

  // Opens a tab right after the active one, with its sort, hidden flag and view settings.
  std::shared_ptr<PanelModel> add(const std::filesystem::path& directory, bool activate);
  // Closes a tab; never the last one.
  void close(std::size_t index);
  void activate(std::size_t index);
  void activateNext();
  void activatePrevious();

 private:
  void changed();
  // One value of every tab, in tab order.
  template <typename T>
  std::vector<T> eachTab(T (PanelModel::*value)() const) const {
    std::vector<T> values;
    values.reserve(tabs_.size());
    for (const auto& tab : tabs_) values.push_back(((*tab).*value)());
    return values;
  }

  std::vector<std::shared_ptr<PanelModel>> tabs_;
  std::size_t activeIndex_ = 0;
};

}  // namespace sorvex
