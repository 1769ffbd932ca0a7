/*
 * Gathers files, hashes them and checks them against a list. A selection is flattened into named
 * items, which compute() turns into one result each; verify() reads a list, resolves its names
 * against the list's folder and compares digests. Both share hashInto, which streams a file
 * through a hasher and adds to one progress snapshot for the whole run. Cancellation ends a run
 * with an error and no results, while a file that cannot be read is recorded in its own result and
 * the run goes on.
 */
#include "SorvexCore/Operations/ChecksumTask.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Operations/ChecksumHasher.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/TreeWalk.h"

namespace sorvex {

namespace {

// An empty test counts as never cancelled; calling an empty std::function would throw.
bool cancelled(const ChecksumTask::CancelTest& isCancelled) { return isCancelled && isCancelled(); }

// The name a file carries in a list: relative to the base when it lies inside it, else its last
// path component.
class RelativeNamer {
 public:
  explicit RelativeNamer(const std::filesystem::path& base) : prefix_(standardizedPath(base).native()) {
    // The closing slash keeps siblings apart: with base "/data/set", "/data/set/x/y" is named
    // "x/y", but "/data/setup/z" lies outside and is named "z".
    if (!prefix_.ends_with('/')) prefix_ += '/';
  }

  std::string operator()(const std::filesystem::path& file) const {
    std::filesystem::path standard = standardizedPath(file);
    const std::string& path = standard.native();
    if (path.size() > prefix_.size() && path.starts_with(prefix_)) return path.substr(prefix_.size());
    return standard.filename().native();
  }

 private:
  std::string prefix_;
};

// Every regular file below `root`, through the one tree walk: links are never followed, and an
// unreadable folder is passed over.
std::expected<void, ChecksumError> walk(const std::filesystem::path& root, const RelativeNamer& nameOf,
                                        const ChecksumTask::CancelTest& isCancelled,
                                        std::vector<ChecksumTask::Item>& found) {
  std::uint64_t count = 0;
  bool stopped = false;
  TreeWalkVisitor visitor;
  visitor.visit = [&](const TreeWalkEntry& entry) {
    // Asked once per 256 entries, folders and links included, to keep the test cheap in large
    // trees.
    if (++count % 256 == 0 && cancelled(isCancelled)) {
      stopped = true;
      return TreeWalkStep::stop;
    }
    if (entry.isDirectory || entry.isSymlink) return TreeWalkStep::proceed;
    // An entry whose status cannot be read is left out, as are devices, sockets and pipes.
    auto status = entry.status();
    if (status && S_ISREG(status->mode)) {
      std::string relative = nameOf(entry.path);
      found.push_back({entry.path, std::move(relative), status->size});
    }
    return TreeWalkStep::proceed;
  };
  (void)walkTree(root, visitor, /*followRootLink=*/true);
  // The walk's own result is dropped, so this flag alone tells a cancelled walk from a finished
  // one.
  if (stopped) return std::unexpected(ChecksumError::cancelled());
  return {};
}

// Hashes one file with progress into `snapshot`; the error is the failure's text.
std::expected<std::string, ChecksumError> hashInto(const std::filesystem::path& url, ChecksumAlgorithm algorithm,
                                                   ChecksumTask::Progress& snapshot,
                                                   const ChecksumTask::ProgressHandler& progress,
                                                   const ChecksumTask::CancelTest& isCancelled) {
  ChecksumHasher hasher(algorithm);
  auto read = Checksum::stream(
      url, Checksum::chunkSize,
      [&](std::int64_t bytes) {
        // The count runs on across files, so the caller must pass the same snapshot for the whole
        // run.
        snapshot.bytesDone += bytes;
        if (progress) progress(snapshot);
      },
      isCancelled, [&](std::span<const std::byte> chunk) { hasher.update(chunk); });
  if (!read) return std::unexpected(read.error());
  return hasher.finalize();
}

std::filesystem::path entryURL(const std::filesystem::path& folder, const std::string& name) {
  // Appended as text: an entry's name never replaces the folder, even when it starts with "/".
  if (folder.empty()) return name;
  std::string path = folder.native();
  // Folder "/data" gives "/data/a.txt" for "a.txt" and "/data/etc/x" for "/etc/x".
  if (!path.ends_with('/') && !name.starts_with('/')) path += '/';
  return path + name;
}

}  // namespace

std::string_view ChecksumVerification::label() const {
  switch (kind) {
    case Kind::failed: return "FAILED";
    case Kind::unreadable: return "Unreadable";
    case Kind::ok: return "OK";
    case Kind::missing: return "Missing";
  }
  return "OK";
}

double ChecksumTask::Progress::fraction() const {
  // Bytes measure progress when there are any: 512 of 2048 gives 0.25. A run of empty files falls
  // back to counting files, and a run with nothing in it gives 0 rather than dividing by zero.
  if (bytesTotal >= 1) return static_cast<double>(bytesDone) / static_cast<double>(bytesTotal);
  if (filesTotal >= 1) return static_cast<double>(filesDone) / static_cast<double>(filesTotal);
  return 0;
}

std::expected<std::vector<ChecksumTask::Item>, ChecksumError> ChecksumTask::collect(
    std::span<const std::filesystem::path> selection, const std::filesystem::path& base,
    const CancelTest& isCancelled) {
  RelativeNamer nameOf(base);
  std::vector<Item> items;
  for (const auto& url : selection) {
    if (cancelled(isCancelled)) return std::unexpected(ChecksumError::cancelled());
    auto status = fileStatus(url);
    // A selected link is skipped, as links inside a folder are; so is a path whose status cannot
    // be read.
    if (!status || status->isSymlink()) continue;
    if (status->isDirectory()) {
      std::vector<Item> found;
      if (auto walked = walk(url, nameOf, isCancelled, found); !walked) return std::unexpected(walked.error());
      // Each folder's files are sorted among themselves, so the order of the selection is kept.
      // Equal names stay in the order of the walk.
      std::stable_sort(found.begin(), found.end(), [](const Item& a, const Item& b) {
        return unicode::localizedStandardCompare(a.name, b.name) < 0;
      });
      std::move(found.begin(), found.end(), std::back_inserter(items));
    } else if (S_ISREG(status->mode)) {
      items.push_back({url, nameOf(url), status->size});
    }
  }
  return items;
}

std::expected<std::vector<ChecksumTask::Result>, ChecksumError> ChecksumTask::compute(
    std::span<const Item> items, ChecksumAlgorithm algorithm, const ProgressHandler& progress,
    const CancelTest& isCancelled) {
  Progress snapshot;
  // The totals are complete before the first report, so the fraction has a fixed denominator.
  for (const auto& item : items) snapshot.bytesTotal += item.size;
  snapshot.filesTotal = static_cast<std::int64_t>(items.size());
  std::vector<Result> results;
  results.reserve(items.size());
  for (const auto& item : items) {
    if (cancelled(isCancelled)) return std::unexpected(ChecksumError::cancelled());
    snapshot.current = item.name;
    if (progress) progress(snapshot);
    auto digest = hashInto(item.url, algorithm, snapshot, progress, isCancelled);
    if (digest) {
      results.push_back({item.name, item.url, std::move(*digest), std::nullopt});
    } else if (digest.error().kind == ChecksumError::Kind::cancelled) {
      return std::unexpected(digest.error());
    } else {
      results.push_back({item.name, item.url, std::nullopt, digest.error().description()});
    }
    ++snapshot.filesDone;
  }
  // The last file is counted after its final report, so only this call shows all files done.
  if (progress) progress(snapshot);
  return results;
}

std::expected<std::vector<ChecksumTask::VerifyResult>, ChecksumError> ChecksumTask::verify(
    const std::filesystem::path& list, const ProgressHandler& progress, const CancelTest& isCancelled) {
  std::filesystem::path folder = list.parent_path();
  auto read = entries(list, listByteLimit);
  // A list that cannot be read fails the whole check, unlike a listed file that cannot be.
  if (!read) return std::unexpected(ChecksumError::system(read.error()));

  std::vector<std::filesystem::path> urls;
  urls.reserve(read->size());
  Progress snapshot;
  for (const auto& entry : *read) {
    // One path per entry, at the same index, because the second loop reads both by `i`.
    urls.push_back(entryURL(folder, entry.name));
    auto status = fileStatusFollowingLinks(urls.back());
    // Missing files and folders are not hashed, so counting them would keep the total out of
    // reach.
    if (status && !status->isDirectory()) snapshot.bytesTotal += status->size;
  }
  snapshot.filesTotal = static_cast<std::int64_t>(read->size());

  std::vector<VerifyResult> results;
  results.reserve(read->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    const ChecksumEntry& entry = (*read)[i];
    if (cancelled(isCancelled)) return std::unexpected(ChecksumError::cancelled());
    snapshot.current = entry.name;
    if (progress) progress(snapshot);
    ChecksumVerification status;
    // Asked again because the file may have gone or changed since the sizes were added up.
    auto target = fileStatusFollowingLinks(urls[i]);
    if (!target || target->isDirectory()) {
      status = ChecksumVerification::missing();
    } else {
      auto digest = hashInto(urls[i], entry.algorithm, snapshot, progress, isCancelled);
      if (!digest && digest.error().kind == ChecksumError::Kind::cancelled) return std::unexpected(digest.error());
      if (!digest) {
        // Both sides are lower-case hexadecimal, so comparing the text is enough.
        status = ChecksumVerification::unreadable(digest.error().description());
      } else if (*digest == entry.expected) {
        status = ChecksumVerification::ok();
      } else {
        status = ChecksumVerification::failed(std::move(*digest));
      }
    }
    results.push_back({entry, urls[i], std::move(status)});
    ++snapshot.filesDone;
  }
  if (progress) progress(snapshot);
  return results;
}

std::expected<std::vector<ChecksumEntry>, SystemError> ChecksumTask::entries(const std::filesystem::path& list,
                                                                             std::int64_t maxBytes) {
  auto file = ContentFile::open(list);
  if (!file) return std::unexpected(file.error());
  // A negative limit becomes 0, which reads nothing and yields no entries.
  auto limit = static_cast<std::size_t>(std::max<std::int64_t>(maxBytes, 0));
  std::string data;
  std::size_t filled = 0;
  // Sized by the file, grown when it turns out longer, never past the limit.
  data.resize(std::min<std::size_t>(limit, static_cast<std::size_t>(std::max<std::int64_t>(file->size(), 0)) + 1));
  while (filled < limit) {
    // Doubles, with a floor of 4096 so that a file reporting size 0 does not grow byte by byte.
    // Since `filled` is below the limit, there is always room to add.
    if (filled == data.size()) data.resize(std::min(limit, std::max<std::size_t>(data.size() * 2, 4096)));
    // One read may return fewer bytes than asked for, so reading goes on until 0 or the limit.
    auto got = file->read(std::as_writable_bytes(std::span(data.data() + filled, data.size() - filled)));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  // Cuts off the unused tail, whose zero bytes would otherwise be parsed as text.
  data.resize(filled);
  std::string extension = list.extension().native();
  // The parser expects the extension without its dot.
  if (!extension.empty()) extension.erase(0, 1);
  return ChecksumFile::parse(data, extension);
}

}  // namespace sorvex
