// The folder a panel lists, as the agents' fence judged it.
#include "SorvexCore/Agent/AgentPanelFolder.h"

#include <cerrno>

#include "SorvexCore/Platform/Date.h"

namespace sorvex {

// Where construction stops tells the other methods what was judged: no fence_ means nothing is,
// fence_ without place_ means the folder was refused, and place_ set means it was admitted.
AgentPanelFolder::AgentPanelFolder(const AgentPanelSnapshot& panel, const AgentPolicy& policy)
    : policy_(policy), shownCwd_(panel.cwd) {
  if (policy.variants().empty()) return;
  cwd_ = AgentPolicy::normalize(panel.cwd);
  if (cwd_.empty()) return;
  fence_ = std::make_unique<AgentFence>(policy);
  auto place = fence_->admit(cwd_);
  // A panel lists the folder it went to: one whose path leads elsewhere by now (moved, perhaps
  // into a hidden folder) cannot be told to lie outside.
  showsHidden_ = !place || (panel.folder && place->identity() != panel.folder);
  if (showsHidden_) return;
  // Watched before anything is read of it, the host's answer included.
  watch_ = place->watchMoves();
  real_ = place->path();
  identity_ = place->identity();
  // For anything but a directory that opens, reader_ stays null: entriesAsTheyAre then gives no
  // list and statusNow answers ENOENT for every name in the folder.
  if (place->isDirectory()) {
    if (auto folder = place->openDirectory()) {
      folder_ = std::make_unique<OpenFolder>(std::move(*folder));
      reader_ = fence_->reader(*folder_);
    }
  }
  // Moved last, since the steps above still read from the local place.
  place_ = std::move(*place);
}

AgentPanelFolder::AgentPanelFolder(AgentPanelFolder&&) noexcept = default;
AgentPanelFolder::~AgentPanelFolder() = default;

bool AgentPanelFolder::lists(const std::string& cwd, const std::optional<FileIdentity>& folder) const {
  // Without a place only the path can be compared, and with no fence either, any view will do.
  if (!place_) return cwd == shownCwd_ || !fence_;
  return cwd == shownCwd_ && (!folder || folder == identity_);
}

std::optional<std::vector<ScriptEntry>> AgentPanelFolder::entriesAsTheyAre(const std::vector<ScriptEntry>& entries,
                                                                           bool isVirtual) const {
  if (!place_ || isVirtual) return entries;
  if (!reader_) return std::nullopt;
  std::vector<ScriptEntry> now;
  now.reserve(entries.size());
  for (const auto& entry : entries) {
    auto status = statusNow(entry.path);
    // Only ENOENT counts as a name that is gone; another error gives up the whole list rather than
    // pass off a partial one as complete.
    if (!status && status.error() != ENOENT) return std::nullopt;
    if (!status) continue;
    ScriptEntry& shown = now.emplace_back(entry);
    if (status->isSymlink()) {
      if (leadsToShownTarget(entry.path)) continue;
      // The host told what the link leads to, or told nothing where it leads nowhere.
      shown.kind = "symlink";
      shown.size = status->size;
      if (status->modified) shown.modified = secondsSince1970(*status->modified);
    }
    // A link whose target may not be shown gets here too, and as its own status is no directory,
    // one to a hidden folder stops being listed as a directory.
    shown.isDirectory = status->isDirectory();
    if (shown.size && !status->isDirectory()) shown.size = status->size;
    if (shown.modified && status->modified) shown.modified = secondsSince1970(*status->modified);
  }
  return now;
}

std::expected<FileStatus, int> AgentPanelFolder::statusNow(const std::string& path) const {
  if (!place_) return std::unexpected(ENOTSUP);
  const std::string normalized = AgentPolicy::normalize(path);
  // True for direct children only. With cwd_ "/home/a", "/home/a/b" passes, "/home/ab" fails on
  // the character at index 7, and "/home/a/b/c" fails on its second slash past the folder.
  const bool inFolder = normalized.size() > cwd_.size() && normalized.starts_with(cwd_) &&
                        (cwd_ == "/" || normalized[cwd_.size()] == '/') &&
                        normalized.find('/', cwd_.size() + 1) == std::string::npos;
  if (inFolder) {
    if (!reader_) return std::unexpected(ENOENT);
    return reader_->status(normalized.substr(normalized.rfind('/') + 1).c_str());
  }
  auto place = fence_->admit(path, AgentFence::Reach::place);
  // Refused and missing paths give the same error, so a caller cannot tell a hidden item from an
  // absent one.
  if (!place || !place->exists()) return std::unexpected(ENOENT);
  return place->status();
}

bool AgentPanelFolder::leadsToShownTarget(const std::string& path) const {
  if (!place_) return true;
  auto status = statusNow(path);
  return !status || !status->isSymlink() || fence_->linkTarget(path).has_value();
}

std::expected<FileStatus, int> AgentPanelFolder::shownStatus(const std::string& path) const {
  auto status = statusNow(path);
  if (!status || !status->isSymlink()) return status;
  return fence_->linkTarget(path).value_or(*status);
}

bool AgentPanelFolder::isThereNow(const std::string& path) const { return !place_ || statusNow(path).has_value(); }

bool AgentPanelFolder::hides(const std::string& path) const {
  if (policy_.isExcluded(path, false)) return true;
  // The panel may reach its folder through a link, so the path is tried again under the real one:
  // with cwd_ "/home/a/link" and real_ "/data/x", "/home/a/link/f" is also tested as "/data/x/f".
  if (real_.empty() || real_ == cwd_) return false;
  const std::string normalized = AgentPolicy::normalize(path);
  if (!normalized.starts_with(cwd_) || normalized.size() <= cwd_.size() || normalized[cwd_.size()] != '/') return false;
  return policy_.isExcluded(real_ + normalized.substr(cwd_.size()), false);
}

bool AgentPanelFolder::stillStands() const {
  if (!fence_) return true;
  // With a fence but no place the folder was refused, so this gives false.
  if (!place_) return !showsHidden_;
  return fence_->stillStands(*place_, watch_);
}

}  // namespace sorvex
