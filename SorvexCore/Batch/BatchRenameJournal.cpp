#include "SorvexCore/Batch/BatchRenameJournal.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "SorvexCore/Batch/BatchRenamePlan.h"
#include "SorvexCore/Foundation/UUID.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/FileManager.h"
#include "SorvexCore/Platform/Log.h"
#include "SorvexCore/Platform/SupportFolder.h"
#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

// A header line, then per item its path, its temporary name and its new name, each ended by a NUL:
// names are bytes, and no path holds a NUL.
constexpr std::string_view kJournalHeader = "sorvex batch rename 1\n";
constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::size_t kMaxJournalBytes = std::size_t{1} << 30;

struct JournalHop {
  fs::path from;
  std::string temporary;
  std::string newName;
};

bool isPlainRenameName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::optional<std::vector<JournalHop>> parseJournal(std::string_view text) {
  if (!text.starts_with(kJournalHeader)) return std::nullopt;
  text.remove_prefix(kJournalHeader.size());
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    auto end = text.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (fields.size() % 3 != 0) return std::nullopt;
  std::vector<JournalHop> hops;
  hops.reserve(fields.size() / 3);
  for (std::size_t i = 0; i < fields.size(); i += 3) {
    JournalHop hop{fs::path(fields[i]), std::string(fields[i + 1]), std::string(fields[i + 2])};
    // Only a temporary name of ours is ever moved, and only within its item's folder.
    if (!hop.from.is_absolute() || !isPlainRenameName(hop.from.filename().native()) || !isPlainRenameName(hop.temporary) ||
        !BatchRenamePlan::isTemporaryName(hop.temporary) || !isPlainRenameName(hop.newName)) {
      return std::nullopt;
    }
    hops.push_back(std::move(hop));
  }
  return hops;
}

std::string countedItems(std::size_t count) { return std::to_string(count) + (count == 1 ? " item" : " items"); }

// Puts back or sends on the items of one cut run.
BatchRenameJournal::Recovery mendCutRename(const std::vector<JournalHop>& hops) {
  FileManager& files = SystemFileManager::shared();
  std::vector<bool> hidden(hops.size());
  for (std::size_t j = 0; j < hops.size(); ++j) {
    hidden[j] = files.status(hops[j].from.parent_path() / hops[j].temporary).has_value();
  }
  // The first phase hides the items in order and the second brings them out in order: cut in the
  // second, the first items are out while later ones are still hidden. With every item hidden the
  // first phase was complete, and the run is finished rather than undone.
  auto firstHidden = std::find(hidden.begin(), hidden.end(), true);
  auto firstOut = std::find(hidden.begin(), hidden.end(), false);
  const bool secondPhase = firstOut == hidden.end() || firstHidden > firstOut;

  BatchJournal journal("Batch Rename");
  std::vector<BatchJournal::Move> renames;
  std::vector<std::string> left;
  std::size_t back = 0, on = 0;
  for (std::size_t j = 0; j < hops.size(); ++j) {
    const JournalHop& hop = hops[j];
    const fs::path folder = hop.from.parent_path();
    const fs::path renamed = folder / hop.newName;
    if (!hidden[j]) {
      // Out in the second phase: at its new name, unless that hop failed and put it back.
      if (secondPhase && j < static_cast<std::size_t>(firstHidden - hidden.begin()) &&
          !files.status(hop.from).has_value() && files.status(renamed).has_value()) {
        renames.push_back({hop.from, renamed});
      }
      continue;
    }
    const fs::path temporary = folder / hop.temporary;
    const fs::path& first = secondPhase ? renamed : hop.from;
    const fs::path& second = secondPhase ? hop.from : renamed;
    auto moved = files.moveItem(temporary, first);
    const fs::path* landed = &first;
    if (!moved) {
      moved = files.moveItem(temporary, second);
      landed = &second;
    }
    if (!moved) {
      left.push_back(temporary.native() + ": " + systemErrorText(moved.error()));
    } else if (*landed != hop.from) {
      renames.push_back({hop.from, *landed});
      ++on;
    } else {
      ++back;
    }
  }
  if (!renames.empty()) journal.entries.push_back(BatchJournal::Entry::renamed(std::move(renames)));
  std::string report;
  if (back) report += countedItems(back) + " back under the old name";
  if (on) report += (report.empty() ? "" : ", ") + countedItems(on) + " on to the new name";
  if (!left.empty()) {
    std::string text = countedItems(left.size()) + " left under a temporary name: ";
    for (std::size_t i = 0; i < left.size(); ++i) text += (i ? "; " : "") + left[i];
    report += (report.empty() ? "" : ", ") + text;
    journal.failure = "Batch Rename: " + text;
  }
  if (!report.empty()) report = "Recovered an interrupted batch rename: " + report;
  return {std::move(journal), std::move(report)};
}

}  // namespace

fs::path BatchRenameJournal::defaultFolder() { return supportDirectory() / "Batch Renames"; }

std::expected<std::optional<BatchRenameJournal>, SystemError> BatchRenameJournal::begin(const BatchRenamePlan& plan,
                                                                                          const fs::path& folder) {
  if (!plan.usesTemporaryNames) return std::nullopt;
  const std::size_t count = plan.steps.size() / 2;
  std::string text(kJournalHeader);
  for (std::size_t j = 0; j < count; ++j) {
    text.append(plan.steps[j].source.native()).push_back('\0');
    text.append(plan.steps[j].newName).push_back('\0');
    text.append(plan.steps[count + j].newName).push_back('\0');
  }
  if (auto made = createDirectories(folder); !made) return std::unexpected(made.error());
  const std::string name = "rename-" + unicode::lowercased(UUID::random().uuidString()) + std::string(kJournalSuffix);
  auto file = LockedFile::create(folder, name, text);
  if (!file) return std::unexpected(file.error());
  return BatchRenameJournal(std::move(*file));
}

void BatchRenameJournal::finish() { (void)file_.remove(); }

std::vector<BatchRenameJournal::Recovery> BatchRenameJournal::recover(const fs::path& folder) {
  std::vector<Recovery> recovered;
  auto names = SystemFileManager::shared().contents(folder);
  if (!names) return recovered;
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    if (name.starts_with(".") || !name.ends_with(kJournalSuffix)) continue;
    auto file = LockedFile::tryOpen(folder / name);
    if (!file) continue;  // still at work, or gone meanwhile
    auto text = file->read(kMaxJournalBytes);
    if (!text) continue;
    auto hops = parseJournal(*text);
    if (!hops) {
      logLine("Removed an unreadable batch rename journal: " + file->path().native());
      (void)file->remove();
      continue;
    }
    auto recovery = mendCutRename(*hops);
    (void)file->remove();
    if (recovery.report.empty()) continue;  // cut before its first hop, or after its last
    logLine(recovery.report);
    recovered.push_back(std::move(recovery));
  }
  return recovered;
}

}  // namespace sorvex
