/*
 * Ties the two sides together and tracks which one is active. The constructors only assemble the
 * parts; `start` sets the listings going, and `activate` and `switchPanel` store the new side
 * before they report it.
 */
#include "SorvexCore/Panels/AppState.h"

#include <algorithm>
#include <utility>

namespace sorvex {

AppState::AppState(const std::filesystem::path& leftDirectory, const std::filesystem::path& rightDirectory,
                   PanelSide activeSide, SortDescriptor sort, bool showHidden)
    : volumes_(VolumeMonitor::make(PanelModel::mountSource)),
      transfers_(std::make_unique<TransferQueue>()),
      left_(PanelModel::make(leftDirectory, sort, showHidden)),
      right_(PanelModel::make(rightDirectory, sort, showHidden)),
      activeSide_(activeSide) {}

AppState::AppState(PanelTabs left, PanelTabs right, PanelSide activeSide)
    : volumes_(VolumeMonitor::make(PanelModel::mountSource)),
      transfers_(std::make_unique<TransferQueue>()),
      left_(std::move(left)),
      right_(std::move(right)),
      activeSide_(activeSide) {}

void AppState::start() {
  left_.loadAll();
  right_.loadAll();
}

std::optional<PanelSide> AppState::side(const PanelModel& panel) const {
  for (PanelSide side : {PanelSide::left, PanelSide::right}) {
    const PanelTabs& list = side == PanelSide::left ? left_ : right_;
    // Addresses are compared, so another tab showing the same folder does not match. A panel held
    // by neither side gives none.
    if (std::ranges::any_of(list.tabs(), [&](const auto& tab) { return tab.get() == &panel; })) return side;
  }
  return std::nullopt;
}

void AppState::activate(PanelSide side) {
  // Activating the current side is silent, which also ends the recursion when an observer
  // activates the side it was just told.
  if (side == activeSide_) return;
  activeSide_ = side;
  if (onActiveSideChange) onActiveSideChange(side);
}

void AppState::switchPanel() {
  activeSide_ = opposite(activeSide_);
  if (onActiveSideChange) onActiveSideChange(activeSide_);
}

}  // namespace sorvex
