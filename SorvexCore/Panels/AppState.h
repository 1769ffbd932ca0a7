#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "SorvexCore/FileSystem/Sorter.h"
#include "SorvexCore/FileSystem/VolumeMonitor.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "SorvexCore/Panels/PanelModel.h"
#include "SorvexCore/Panels/PanelTabs.h"
#include "SorvexCore/Settings/PanelSide.h"

namespace sorvex {

// The live state of the two-panel file manager: both sides' tabs, the active side and the volume
// monitor and the queue of file operations. Lives on the main queue.
class AppState final {
 public:
  // One tab per side; nothing is listed until `start()`.
  AppState(const std::filesystem::path& leftDirectory, const std::filesystem::path& rightDirectory,
           PanelSide activeSide, SortDescriptor sort, bool showHidden);
  AppState(PanelTabs left, PanelTabs right, PanelSide activeSide);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  PanelTabs& left() { return left_; }
  PanelTabs& right() { return right_; }
  PanelSide activeSide() const { return activeSide_; }
  VolumeMonitor& volumes() const { return *volumes_; }
  // The one queue that runs the file operations.
  TransferQueue& transfers() const { return *transfers_; }

  // Told the new side whenever the active side changes.
  std::function<void(PanelSide)> onActiveSideChange;

  // Lists every tab: the left side's, then the right side's, each side's active tab first.
  void start();

  PanelTabs& tabs(PanelSide side) { return side == PanelSide::left ? left_ : right_; }
  PanelTabs& activeTabs() { return tabs(activeSide_); }
  PanelTabs& otherTabs() { return tabs(opposite(activeSide_)); }
  PanelModel& activePanel() { return activeTabs().active(); }
  PanelModel& otherPanel() { return otherTabs().active(); }
  PanelModel& panel(PanelSide side) { return tabs(side).active(); }
  // The side holding the panel in any of its tabs, by identity.
  std::optional<PanelSide> side(const PanelModel& panel) const;

  void activate(PanelSide side);
  void switchPanel();

 private:
  // The monitor and then the queue are made before the sides.
  std::shared_ptr<VolumeMonitor> volumes_;
  std::unique_ptr<TransferQueue> transfers_;
  PanelTabs left_;
  PanelTabs right_;
  PanelSide activeSide_;
};

}  // namespace sorvex
