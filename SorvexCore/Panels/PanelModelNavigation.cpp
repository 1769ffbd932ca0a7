// How a panel moves between folders: up, to the volume's root, through its history and into items.
#include <string_view>

#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Panels/PanelModel.h"

namespace sorvex {

namespace {

// The volume holding the folder: the longest mount point equal to it or followed in it by "/".
// "/" itself is left to the caller's fallback.
std::optional<std::filesystem::path> enclosingVolume(const std::vector<Volume>& volumes, std::string_view folder) {
  const Volume* best = nullptr;
  for (const Volume& volume : volumes) {
    const std::string& mount = volume.url.native();
    if (mount.empty() || mount == "/") continue;
    const bool holds = folder.starts_with(mount) && (folder.size() == mount.size() || folder[mount.size()] == '/');
    if (holds && (!best || mount.size() > best->url.native().size())) best = &volume;
  }
  if (!best) return std::nullopt;
  return best->url;
}

}  // namespace

void PanelModel::goToParent() {
  if (auto provider = contentProvider()) {
    load(provider->parentLocation(directory_), provider->name(directory_));
    return;
  }
  if (directory_.native() == "/") return;
  // The name as the entry shows it, so that a name that is not UTF-8 still finds its entry.
  std::string name = directory_.filename().native();
  if (!unicode::isValidUTF8(name)) name = unicode::sanitizedUTF8(name);
  load(directory_.parent_path(), std::move(name));
}

void PanelModel::goToRoot() {
  if (auto provider = contentProvider()) {
    load(provider->root(directory_));
    return;
  }
  const auto volume = enclosingVolume(VolumeMonitor::currentVolumes(mountSource), directory_.native());
  load(volume.value_or(std::filesystem::path("/")));
}

void PanelModel::goBack() { step(backStack_, forwardStack_); }

void PanelModel::goForward() { step(forwardStack_, backStack_); }

void PanelModel::step(std::vector<std::filesystem::path>& from, std::vector<std::filesystem::path>& to) {
  if (from.empty()) return;
  std::filesystem::path target = std::move(from.back());
  from.pop_back();
  to.push_back(directory_);
  if (auto item = cursorItem()) cursorMemory_[directory_] = item->name();
  load(target, std::nullopt, false, false);
}

std::optional<std::filesystem::path> PanelModel::enterURL(const FileItem& item) {
  if (item.isParent()) return std::nullopt;
  if (item.isDirectory() && !item.isPackage()) return item.url();
  for (const auto& provider : contentProviders) {
    if (!provider) continue;
    if (auto location = provider->location(item)) return location;
  }
  return std::nullopt;
}

std::optional<FileItem> PanelModel::openCursor() {
  auto item = cursorItem();
  if (!item) return std::nullopt;
  if (item->isParent()) {
    goToParent();
    return std::nullopt;
  }
  if (auto location = enterURL(*item)) {
    load(*location);
    return std::nullopt;
  }
  return item;
}

void PanelModel::enter(const FileItem& item) {
  if (item.isParent()) {
    goToParent();
    return;
  }
  if (item.isDirectory()) {
    load(item.url());
    return;
  }
  for (const auto& provider : contentProviders) {
    if (!provider) continue;
    if (auto location = provider->location(item)) {
      load(*location);
      return;
    }
  }
}

}  // namespace sorvex
