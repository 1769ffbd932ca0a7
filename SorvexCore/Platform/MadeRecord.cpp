#include "SorvexCore/Platform/MadeRecord.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "SorvexCore/Platform/FileManager.h"

namespace sorvex {

// Named, so that its helpers meet no other file's in a unity build.
namespace made_record {

using Failure = std::unexpected<int>;

// Since 6.13 these file systems stamp a change that follows a read of the change time with a time
// finer than the coarse clock's, so that it always shows (multigrain timestamps).
bool kernelStampsEveryChangeApart() {
  static const bool apart = [] {
    struct utsname names;
    int major = 0, minor = 0;
    if (::uname(&names) != 0 || std::sscanf(names.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 6 || (major == 6 && minor >= 13);
  }();
  return apart;
}

// File systems whose change times the kernel itself stamps, to the nanosecond, from its own clock
// on every change: not a server's or daemon's (network, FUSE), nor one derived from the
// modification time (FAT, exFAT), which the user sets.
bool kernelKeepsChangeTimes(int folderFD) {
  struct statfs facts;
  if (::fstatfs(folderFD, &facts) != 0) return false;
  switch (static_cast<unsigned long>(facts.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC: return true;
    default: return false;
  }
}

ChangeTime coarseNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return {now.tv_sec, now.tv_nsec};
}

bool earlier(ChangeTime a, ChangeTime b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}

// Whether any change after `status` was read must leave another change time: the kernel stamps
// it, finely (a file system keeping whole seconds shows no nanoseconds), and either stamps a
// change after a read apart or the time read lies before the coarse clock read after it, which no
// later stamp can fall below. Only the clock set back by the administrator could meet it again,
// to the nanosecond.
bool changeTimeTells(bool kernelStamped, const ItemStatus& status, ChangeTime readAfter) {
  if (!kernelStamped || status.statusChangedTime.nanoseconds == 0) return false;
  return kernelStampsEveryChangeApart() || earlier(status.statusChangedTime, readAfter);
}

struct Entry {
  CopiedObject object;
  std::shared_ptr<MadeRecord> record;
  std::optional<ItemStatus> source;
};

std::expected<Entry, int> recordEntry(FileManager& files, const Place& made, const std::optional<Place>& source,
                                      bool kernelStamped) {
  auto status = files.status(made);
  if (!status) return Failure(status.error());
  const ChangeTime readAfter = coarseNow();
  Entry entry{status->madeObject(), std::make_shared<MadeRecord>(), std::nullopt};
  MadeRecord& record = *entry.record;
  record.type = status->status.mode & S_IFMT;
  record.born = status->bornTime;
  record.statusChanged = status->statusChangedTime;
  record.changeTimeTells = changeTimeTells(kernelStamped, *status, readAfter);
  if (source) {
    if (auto read = files.status(*source)) {
      entry.source = *read;
      record.source = read->identity();
    }
  }
  return entry;
}

std::optional<OpenFolder> openedSource(FileManager& files, const std::optional<Place>& source,
                                       const std::optional<ItemStatus>& status) {
  if (!source || !status || !status->isDirectory()) return std::nullopt;
  auto opened = files.openFolder(*source);
  if (!opened) return std::nullopt;
  auto itself = files.status(Place{*opened, "."});
  if (!itself || itself->identity() != status->identity()) return std::nullopt;
  return *opened;
}

struct RecordLevel {
  OpenFolder made;
  std::optional<OpenFolder> source;
  bool kernelStamped = false;
  std::vector<std::string> names;
  std::size_t next = 0;
  std::string name;
  Entry entry;
};

// The folder opened and listed for its items to be recorded; none when it cannot be, and then the
// record says it is not complete.
std::optional<RecordLevel> enterRecorded(FileManager& files, const Place& made, const std::optional<Place>& source,
                                         Entry entry) {
  auto opened = files.openFolder(made);
  std::expected<std::vector<std::string>, int> names = Failure(ENOENT);
  std::expected<ItemStatus, int> itself = Failure(ENOENT);
  if (opened) {
    itself = files.status(Place{*opened, "."});
    names = files.contents(*opened);
  }
  if (!names || !itself || itself->identity() != entry.object.identity) {
    entry.record->complete = false;
    return std::nullopt;
  }
  RecordLevel level{*opened, openedSource(files, source, entry.source), kernelKeepsChangeTimes(opened->descriptor()),
                    std::move(*names), 0, made.name, std::move(entry)};
  return level;
}

CopiedObject finished(Entry& entry) {
  std::sort(entry.record->contents.begin(), entry.record->contents.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  entry.object.record = std::move(entry.record);
  return std::move(entry.object);
}

}  // namespace made_record

// The folders being recorded are kept in a list, not on the stack: a tree may be deeper than the
// worker's stack. Each holds its folder (and its source's) open; a folder that cannot be opened
// any more is recorded as not complete, which keeps it.
std::expected<CopiedObject, int> recordMade(FileManager& files, const Place& made, const std::optional<Place>& source,
                                            std::filesystem::path sourcePath) {
  using namespace made_record;
  auto top = recordEntry(files, made, source, kernelKeepsChangeTimes(made.folder.descriptor()));
  if (!top) return Failure(top.error());
  top->record->sourcePath = std::move(sourcePath);
  if (!top->object.isFolder) return finished(*top);
  std::vector<RecordLevel> levels;
  auto first = enterRecorded(files, made, source, *top);
  if (!first) return finished(*top);
  levels.push_back(std::move(*first));
  for (;;) {
    RecordLevel& level = levels.back();
    if (level.next < level.names.size()) {
      const std::string& name = level.names[level.next++];
      const Place item{level.made, name};
      std::optional<Place> from;
      if (level.source) from = Place{*level.source, name};
      auto entry = recordEntry(files, item, from, level.kernelStamped);
      if (!entry) {
        // Gone since it was listed: nothing of it is there to judge.
        if (entry.error() != ENOENT) level.entry.record->complete = false;
        continue;
      }
      if (entry->object.isFolder) {
        if (auto entered = enterRecorded(files, item, from, *entry)) {
          levels.push_back(std::move(*entered));
          continue;
        }
      }
      level.entry.record->contents.emplace_back(name, finished(*entry));
      continue;
    }
    RecordLevel done = std::move(level);
    levels.pop_back();
    CopiedObject object = finished(done.entry);
    if (levels.empty()) return object;
    levels.back().entry.record->contents.emplace_back(std::move(done.name), std::move(object));
  }
}

namespace made_record {

constexpr std::int64_t kCompareChunk = 256 * 1024;

// Up to `count` bytes at `offset`, fewer only at the end of the file.
std::expected<std::int64_t, int> readUpTo(const RegularFile& file, std::byte* into, std::int64_t count,
                                          std::int64_t offset) {
  std::int64_t got = 0;
  while (got < count) {
    const std::int64_t read = file.read(into + got, count - got, offset + got);
    if (read < 0) return Failure(errno);
    if (read == 0) break;
    got += read;
  }
  return got;
}

// Whether the two regular files hold the same bytes; `item` must be the object `identity` names.
std::expected<bool, int> sameBytes(FileManager& files, const Place& item, const FileIdentity& identity,
                                   const Place& source) {
  auto mine = files.openForReading(item);
  if (!mine) return Failure(mine.error());
  auto theirs = files.openForReading(source);
  if (!theirs) return false;
  if (mine->identity() != identity || mine->size() != theirs->size()) return false;
  auto a = std::make_unique_for_overwrite<std::byte[]>(kCompareChunk);
  auto b = std::make_unique_for_overwrite<std::byte[]>(kCompareChunk);
  for (std::int64_t offset = 0;;) {
    auto got = readUpTo(*mine, a.get(), kCompareChunk, offset);
    if (!got) return Failure(got.error());
    // A byte asked past the end shows a source that grew since it was opened.
    auto other = readUpTo(*theirs, b.get(), std::max<std::int64_t>(*got, 1), offset);
    if (!other) return false;
    if (*got == 0) return *other == 0;
    if (*other != *got || !std::equal(a.get(), a.get() + *got, b.get())) return false;
    offset += *got;
  }
}

enum class Verdict { changed, same, folder };

std::expected<Verdict, int> judgeEntry(FileManager& files, const Place& item, const std::optional<Place>& source,
                                       const CopiedObject& made) {
  if (!made.record) return Verdict::changed;
  const MadeRecord& record = *made.record;
  auto status = files.status(item);
  if (!status) return Failure(status.error());
  if (status->identity() != made.identity || (status->status.mode & S_IFMT) != record.type) return Verdict::changed;
  // A number the file system gave another item since: it was born anew.
  if (record.born && status->bornTime && *record.born != *status->bornTime) return Verdict::changed;
  if (made.isFolder) return record.complete ? Verdict::folder : Verdict::changed;
  if (status->status.size != made.size) return Verdict::changed;
  if (record.changeTimeTells && status->statusChangedTime == record.statusChanged) return Verdict::same;
  if (record.type != S_IFREG) {
    // A link's text and a special file's kind never change in place: only its change time could
    // have told of another change.
    return status->statusChangedTime == record.statusChanged ? Verdict::same : Verdict::changed;
  }
  if (!source || !record.source) return Verdict::changed;
  auto from = files.status(*source);
  if (!from || from->identity() != *record.source || !from->isRegular()) return Verdict::changed;
  auto same = sameBytes(files, item, made.identity, *source);
  if (!same) return Failure(same.error());
  return *same ? Verdict::same : Verdict::changed;
}

struct JudgeLevel {
  OpenFolder item;
  std::optional<OpenFolder> source;
  const MadeRecord* record;
  std::vector<std::string> names;
  std::size_t next = 0;
};

const CopiedObject* recorded(const MadeRecord& folder, const std::string& name) {
  auto found = std::lower_bound(folder.contents.begin(), folder.contents.end(), name,
                                [](const auto& entry, const std::string& key) { return entry.first < key; });
  return found != folder.contents.end() && found->first == name ? &found->second : nullptr;
}

// The folder opened and listed to judge its items; none when it is not the folder judged.
std::expected<std::optional<JudgeLevel>, int> enterJudged(FileManager& files, const Place& item,
                                                          const std::optional<Place>& source,
                                                          const CopiedObject& made) {
  auto opened = files.openFolder(item);
  if (!opened) return Failure(opened.error());
  auto itself = files.status(Place{*opened, "."});
  if (!itself || itself->identity() != made.identity) return std::nullopt;
  auto names = files.contents(*opened);
  if (!names) return Failure(names.error());
  std::optional<ItemStatus> sourceStatus;
  if (source) {
    if (auto read = files.status(*source);
        read && made.record->source && read->identity() == *made.record->source)
      sourceStatus = *read;
  }
  return JudgeLevel{*opened, openedSource(files, source, sourceStatus), made.record.get(), std::move(*names)};
}

}  // namespace made_record

std::expected<bool, int> isStillMade(FileManager& files, const Place& item, const CopiedObject& made) {
  using namespace made_record;
  std::optional<Place> source;
  if (made.record && !made.record->sourcePath.empty()) {
    if (auto found = files.place(made.record->sourcePath)) source = *found;
  }
  auto top = judgeEntry(files, item, source, made);
  if (!top) return Failure(top.error());
  if (*top != Verdict::folder) return *top == Verdict::same;
  std::vector<JudgeLevel> levels;
  auto first = enterJudged(files, item, source, made);
  if (!first) return Failure(first.error());
  if (!*first) return false;
  levels.push_back(std::move(**first));
  while (!levels.empty()) {
    JudgeLevel& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      continue;
    }
    const std::string& name = level.names[level.next++];
    const CopiedObject* child = recorded(*level.record, name);
    if (!child) return false;  // added since
    const Place inside{level.item, name};
    std::optional<Place> from;
    if (level.source) from = Place{*level.source, name};
    auto verdict = judgeEntry(files, inside, from, *child);
    if (!verdict && verdict.error() == ENOENT) continue;  // removed since: nothing of it is lost
    if (!verdict) return Failure(verdict.error());
    if (*verdict == Verdict::changed) return false;
    if (*verdict == Verdict::same) continue;
    auto entered = enterJudged(files, inside, from, *child);
    if (!entered) return Failure(entered.error());
    if (!*entered) return false;
    levels.push_back(std::move(**entered));
  }
  return true;
}

}  // namespace sorvex
