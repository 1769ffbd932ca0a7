#include "SorvexCore/Batch/BatchRenameJournal.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "SorvexCore/Batch/BatchRenamePlan.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/UUID.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Log.h"
#include "SorvexCore/Platform/OwnerMark.h"
#include "SorvexCore/Platform/PathResolution.h"
#include "SorvexCore/Platform/SupportFolder.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

// A header line, a phase line, then per item its absolute standardized path, its temporary name
// and its new name, each ended by a NUL: names are bytes, and no path holds a NUL. The phase's
// digit is the one byte rewritten, in place, between the phases.
constexpr std::string_view kJournalHeader = "sorvex batch rename 2\n";
constexpr std::string_view kPhaseLabel = "phase ";
constexpr std::size_t kPhaseOffset = kJournalHeader.size() + kPhaseLabel.size();
constexpr std::string_view kHiding = "1";
constexpr std::string_view kRevealing = "2";
constexpr std::string_view kJournalPrefix = "rename-";
constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::string_view kUnreadableSuffix = ".unreadable";
constexpr std::size_t kMaxJournalBytes = std::size_t{1} << 30;

enum class Phase { hiding, revealing };

// One item's hops, as views of the journal's text.
struct JournalHop {
  std::string_view from;  // absolute and standardized
  std::string_view temporary;
  std::string_view newName;

  std::string_view folder() const { return parentOfStandardized(from); }
  std::string_view oldName() const { return from.substr(from.rfind('/') + 1); }
  fs::path inFolder(std::string_view name) const {
    std::string path(folder());
    if (path.back() != '/') path += '/';
    return fs::path(path.append(name));
  }
};

struct Journal {
  Phase phase = Phase::hiding;
  std::vector<JournalHop> hops;
};

bool isPlainRenameName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Only a temporary name of ours is ever moved, and only within its item's folder.
bool isValidHop(const JournalHop& hop) {
  return hop.from.starts_with('/') && hop.from.find('\0') == std::string_view::npos && isStandardized(hop.from) &&
         isPlainRenameName(hop.oldName()) && isPlainRenameName(hop.temporary) &&
         BatchRenamePlan::isTemporaryName(hop.temporary) && isPlainRenameName(hop.newName);
}

// Views of `text`, which must outlive the result.
std::optional<Journal> parseJournal(std::string_view text) {
  if (!text.starts_with(kJournalHeader)) return std::nullopt;
  text.remove_prefix(kJournalHeader.size());
  if (!text.starts_with(kPhaseLabel)) return std::nullopt;
  text.remove_prefix(kPhaseLabel.size());
  Journal journal;
  if (text.starts_with(kRevealing)) {
    journal.phase = Phase::revealing;
  } else if (!text.starts_with(kHiding)) {
    return std::nullopt;
  }
  text.remove_prefix(kHiding.size());
  if (!text.starts_with('\n')) return std::nullopt;
  text.remove_prefix(1);
  while (!text.empty()) {
    JournalHop hop;
    for (auto* field : {&hop.from, &hop.temporary, &hop.newName}) {
      const auto end = text.find('\0');
      if (end == std::string_view::npos) return std::nullopt;
      *field = text.substr(0, end);
      text.remove_prefix(end + 1);
    }
    if (!isValidHop(hop)) return std::nullopt;
    journal.hops.push_back(hop);
  }
  return journal;
}

// Where a journal's item was found: under its temporary name, out of it, or out of reach.
struct HopState {
  const OpenFolder* folder;  // null when it could not be opened
  int error;                 // 0: hidden; ENOENT with a folder: out; any other: out of reach

  bool hidden() const { return folder && error == 0; }
  bool out() const { return folder && error == ENOENT; }
};

// Looks each hop's temporary name up in its folder, which is opened once for each run of hops in
// it (a batch mostly renames within one folder).
template <class Visit>
void surveyHops(const Journal& journal, FileManager& files, Visit visit) {
  std::string_view openPath;
  std::expected<OpenFolder, int> opened = std::unexpected(EBADF);
  for (std::size_t j = 0; j < journal.hops.size(); ++j) {
    const JournalHop& hop = journal.hops[j];
    if (j == 0 || hop.folder() != openPath) {
      openPath = hop.folder();
      opened = files.openFolder(fs::path(openPath));
    }
    if (!opened) {
      visit(hop, HopState{nullptr, opened.error()});
      continue;
    }
    auto status = files.status(Place{*opened, std::string(hop.temporary)});
    visit(hop, HopState{&*opened, status ? 0 : status.error()});
  }
}

std::string countedItems(std::size_t count) { return std::to_string(count) + (count == 1 ? " item" : " items"); }

void appendPart(std::string& text, std::string_view part) {
  if (!text.empty()) text += ", ";
  text += part;
}

// Items whose temporary names could not be looked at, by folder and error.
class OutOfReach {
 public:
  void add(std::string_view folder, int error) { ++counts_[{std::string(folder), error}]; }
  bool empty() const { return counts_.empty(); }
  void describe(std::string& text) const {
    for (const auto& [where, count] : counts_) {
      appendPart(text, countedItems(count) + " not reached in " + where.first + ": " + systemErrorText(where.second));
    }
  }

 private:
  std::map<std::pair<std::string, int>, std::size_t> counts_;
};

// What mending one cut run did.
struct Mending {
  std::vector<BatchJournal::Move> renames;
  std::size_t back = 0;
  std::size_t on = 0;
  std::vector<std::string> left;  // "temporary path: error"
  OutOfReach unreached;

  bool complete() const { return left.empty() && unreached.empty(); }
  std::string problems() const {
    std::string text;
    if (!left.empty()) {
      std::string named = countedItems(left.size()) + " left under a temporary name: ";
      for (std::size_t i = 0; i < left.size(); ++i) named += (i ? "; " : "") + left[i];
      appendPart(text, named);
    }
    unreached.describe(text);
    return text;
  }
};

// Sends the hidden items of one cut run the way its phase says.
Mending mendCutRename(const Journal& journal, FileManager& files) {
  const bool onward = journal.phase == Phase::revealing;
  Mending result;
  surveyHops(journal, files, [&](const JournalHop& hop, const HopState& state) {
    const std::string oldName(hop.oldName());
    const std::string newName(hop.newName);
    if (state.out()) {
      // Out in the second phase: at its new name unless a hop of it failed, as far as names tell;
      // it matters only to undo.
      if (onward && !files.status(Place{*state.folder, oldName}) && files.status(Place{*state.folder, newName})) {
        result.renames.push_back({fs::path(hop.from), hop.inFolder(newName)});
      }
      return;
    }
    if (!state.hidden()) {
      result.unreached.add(hop.folder(), state.error);
      return;
    }
    const Place hidden{*state.folder, std::string(hop.temporary)};
    const std::string& first = onward ? newName : oldName;
    const std::string& second = onward ? oldName : newName;
    const std::string* landed = &first;
    auto moved = files.moveItem(hidden, hidden.sibling(first));
    if (!moved) {
      landed = &second;
      moved = files.moveItem(hidden, hidden.sibling(second));
    }
    if (!moved) {
      result.left.push_back(hop.inFolder(hop.temporary).native() + ": " + systemErrorText(moved.error()));
    } else if (*landed != oldName) {
      result.renames.push_back({fs::path(hop.from), hop.inFolder(*landed)});
      ++result.on;
    } else {
      ++result.back;
    }
  });
  return result;
}

// A journal that cannot be read is never removed, since its items may be hidden and only a person
// can tell where: it is renamed out of the way, so that it is not read again at every start.
std::string keepAside(const fs::path& from, const std::string& name, const std::string& reason, FileManager& files) {
  const fs::path to = from.parent_path() / (name + std::string(kUnreadableSuffix));
  const bool moved = files.moveItem(from, to).has_value();
  return "Kept aside an unreadable batch rename journal: " + (moved ? to : from).native() + " (" + reason + ")";
}

// A journal's name: "rename-" and its run's id, then "." and the mark of the process at work on it
// (its run, or a recovery), then ".journal". A journal no process is at work on (one a run or a
// recovery left for later, or one named before marks were) has no mark.
struct JournalName {
  std::string_view id;
  std::optional<OwnerMark> owner;

  // `stem` is the part between "rename-" and ".journal".
  static JournalName of(std::string_view stem) {
    const auto dot = stem.rfind('.');
    if (dot != std::string_view::npos) {
      if (auto owner = OwnerMark::parse(stem.substr(dot + 1))) return {stem.substr(0, dot), owner};
    }
    return {stem, std::nullopt};
  }
  static std::string held(std::string_view id) {
    return std::string(kJournalPrefix).append(id).append(".").append(OwnerMark::current().text()).append(kJournalSuffix);
  }
  static std::string released(std::string_view id) {
    return std::string(kJournalPrefix).append(id).append(kJournalSuffix);
  }
};

// Whether the process at work on a journal has ended. Its mark decides wherever it can tell; a
// lock alone does not, since some file systems grant locks to everyone and some refuse them.
bool workOnItHasEnded(const std::optional<OwnerMark>& owner, const LockedFile& file) {
  if (!owner) return true;  // left for later: its lock was free, or there are no locks to hold
  switch (owner->liveness()) {
    case OwnerMark::Liveness::alive:
      return false;
    case OwnerMark::Liveness::dead:
      return true;
    case OwnerMark::Liveness::unknown:
      return file.holdsLock();
  }
  return false;
}

bool isAlive(const std::optional<OwnerMark>& owner) {
  return owner && owner->liveness() == OwnerMark::Liveness::alive;
}

// A journal whose creation a crash cut is still under its hidden temporary name
// (".<name>.XXXXXX"); no hop had run.
void removeIfAbandoned(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::string hiddenPrefix = "." + std::string(kJournalPrefix);
  const auto end = name.rfind(std::string(kJournalSuffix) + ".");
  if (!name.starts_with(hiddenPrefix) || end == std::string_view::npos || end < hiddenPrefix.size()) return;
  const auto owner =
      JournalName::of(std::string_view(name).substr(hiddenPrefix.size(), end - hiddenPrefix.size())).owner;
  if (isAlive(owner)) return;
  auto file = LockedFile::tryOpen(path);
  if (file && workOnItHasEnded(owner, *file)) (void)file->remove();
}

}  // namespace

fs::path BatchRenameJournal::defaultFolder() { return supportDirectory() / "Batch Renames"; }

std::expected<std::shared_ptr<BatchRenameJournal>, SystemError> BatchRenameJournal::begin(const BatchRenamePlan& plan,
                                                                                          const fs::path& folder) {
  if (!plan.usesTemporaryNames) return nullptr;
  const std::size_t count = plan.steps.size() / 2;
  std::string text(kJournalHeader);
  text.append(kPhaseLabel).append(kHiding).push_back('\n');
  std::string workingFolder;
  std::string storage;
  for (std::size_t j = 0; j < count; ++j) {
    const fs::path& source = plan.steps[j].source;
    std::string_view from = standardizedString(source, storage);
    if (!from.starts_with('/')) {
      // The hops run against the working folder; a recovery may run anywhere.
      if (workingFolder.empty()) workingFolder = currentDirectoryPath();
      if (workingFolder.empty()) return std::unexpected(SystemError::fromErrno(ENOENT));
      storage = standardizedString(fs::path(workingFolder) / source);
      from = storage;
    }
    const JournalHop hop{from, plan.steps[j].newName, plan.steps[count + j].newName};
    // What a recovery could not read is never written.
    if (!isValidHop(hop)) return std::unexpected(SystemError::fromErrno(EINVAL));
    text.append(hop.from).push_back('\0');
    text.append(hop.temporary).push_back('\0');
    text.append(hop.newName).push_back('\0');
  }
  if (auto made = createDirectories(folder); !made) return std::unexpected(made.error());
  std::string id = unicode::lowercased(UUID::random().uuidString());
  auto file = LockedFile::create(folder, JournalName::held(id), text);
  if (!file) return std::unexpected(file.error());
  return std::shared_ptr<BatchRenameJournal>(
      new BatchRenameJournal(std::move(*file), std::move(id), plan.steps.size()));
}

BatchRenameJournal::~BatchRenameJournal() {
  // A run that ends without `finish` leaves its record to the next recovery.
  if (file_.isOpen()) release();
}

fs::path BatchRenameJournal::release() {
  (void)file_.rename(JournalName::released(id_));
  LockedFile released = std::move(file_);
  return released.path();
}

void BatchRenameJournal::markPhasesOf(FileOperationRequest& request) {
  request.beforeRevealing = [journal = shared_from_this()] { return journal->markRevealing(); };
}

std::expected<void, SystemError> BatchRenameJournal::markRevealing() {
  auto marked = file_.overwrite(kPhaseOffset, kRevealing);
  // The run puts its items back when the mark fails, so the record must say so too, even when
  // the write reached the page cache and only its flush failed.
  if (!marked) (void)file_.overwrite(kPhaseOffset, kHiding);
  return marked;
}

std::optional<std::string> BatchRenameJournal::finish(std::size_t renamesMade, FileManager& files) {
  // Each item took one rename into hiding and one out of it or back: fewer means one may be hidden.
  if (renamesMade >= hops_) {
    (void)file_.remove();
    return std::nullopt;
  }
  auto text = file_.read(kMaxJournalBytes);
  auto journal = text ? parseJournal(*text) : std::nullopt;
  std::string problems;
  if (!journal) {
    problems = "it could not be read back";
  } else {
    std::size_t hidden = 0;
    OutOfReach unreached;
    surveyHops(*journal, files, [&](const JournalHop& hop, const HopState& state) {
      if (state.hidden()) {
        ++hidden;
      } else if (!state.out()) {
        unreached.add(hop.folder(), state.error);
      }
    });
    if (hidden) appendPart(problems, countedItems(hidden) + " left under a temporary name");
    unreached.describe(problems);
  }
  if (problems.empty()) {
    (void)file_.remove();
    return std::nullopt;
  }
  const fs::path kept = release();
  std::string report = "Kept the batch rename journal " + kept.native() + ": " + problems;
  logLine(report);
  return report;
}

std::vector<BatchRenameJournal::Recovery> BatchRenameJournal::recover(const fs::path& folder, FileManager& files) {
  std::vector<Recovery> recovered;
  auto names = files.contents(folder);
  if (!names) return recovered;
  std::sort(names->begin(), names->end());
  auto note = [&](std::string report, BatchJournal journal) {
    logLine(report);
    recovered.push_back({std::move(journal), std::move(report)});
  };
  for (const auto& name : *names) {
    if (name.starts_with('.')) {
      removeIfAbandoned(folder / name);
      continue;
    }
    if (!name.starts_with(kJournalPrefix) || !name.ends_with(kJournalSuffix)) continue;
    const JournalName named = JournalName::of(std::string_view(name).substr(
        kJournalPrefix.size(), name.size() - kJournalPrefix.size() - kJournalSuffix.size()));
    if (isAlive(named.owner)) continue;  // a run or a recovery at work
    const std::string released = JournalName::released(named.id);
    auto file = LockedFile::tryOpen(folder / name);
    if (!file) {
      const int code = file.error().code;
      if (code == EWOULDBLOCK || code == ENOENT) continue;  // still at work, or gone meanwhile
      note(keepAside(folder / name, released, file.error().message, files), BatchJournal("Batch Rename"));
      continue;
    }
    if (!workOnItHasEnded(named.owner, *file)) continue;
    // The journal takes this process's mark before anything moves: of two recoveries, the one
    // whose rename came second finds the name gone and leaves the journal to the other.
    if (auto claimed = file->rename(JournalName::held(named.id)); !claimed) {
      if (claimed.error().code == ENOENT || claimed.error().code == ESTALE) continue;
    }
    auto text = file->read(kMaxJournalBytes);
    auto journal = text ? parseJournal(*text) : std::nullopt;
    if (!journal) {
      note(keepAside(file->path(), released, text ? "not a journal of this version" : text.error().message, files),
           BatchJournal("Batch Rename"));
      continue;
    }
    auto mending = mendCutRename(*journal, files);
    const bool complete = mending.complete();
    if (complete) {
      (void)file->remove();
    } else {
      (void)file->rename(released);
    }
    std::string report;
    if (mending.back) appendPart(report, countedItems(mending.back) + " back under the old name");
    if (mending.on) appendPart(report, countedItems(mending.on) + " on to the new name");
    const bool moved = !report.empty();
    const std::string problems = mending.problems();
    if (!problems.empty()) appendPart(report, problems);
    if (report.empty()) continue;  // cut before its first hop, or after its last
    report.insert(0, moved ? "Recovered an interrupted batch rename: "
                           : "Could not recover an interrupted batch rename: ");
    if (!complete) report += "; its journal is kept: " + file->path().native();
    BatchJournal undo("Batch Rename");
    if (!mending.renames.empty()) undo.entries.push_back(BatchJournal::Entry::renamed(std::move(mending.renames)));
    if (!problems.empty()) undo.failure = "Batch Rename: " + problems;
    note(std::move(report), std::move(undo));
  }
  return recovered;
}

}  // namespace sorvex
