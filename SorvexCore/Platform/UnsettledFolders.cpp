#include "SorvexCore/Platform/UnsettledFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/SupportFolder.h"

namespace sorvex {

namespace {

namespace fs = std::filesystem;

fs::path listsFolder() { return supportDirectory() / "Unsettled"; }

// A list names the folders one run worked in; more than this is no list of ours.
constexpr std::size_t kMaxListBytes = 64u << 20;

}  // namespace

void UnsettledFolders::note(const fs::path& folder) {
  static std::mutex lock;
  static pid_t owner = 0;
  static std::set<std::string> noted;
  const OwnerMark self = OwnerMark::current();
  std::lock_guard guard(lock);
  // A forked child keeps a list of its own.
  if (owner != ::getpid()) {
    owner = ::getpid();
    noted.clear();
  }
  if (noted.contains(folder.native())) return;
  const fs::path lists = listsFolder();
  if (!createDirectories(lists)) return;
  const fs::path file = lists / self.text();
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write: a kill leaves the entry whole or a tail without its NUL, which the reader drops.
  std::string entry = folder.native();
  entry.push_back('\0');
  ssize_t written;
  do {
    written = ::write(fd, entry.data(), entry.size());
  } while (written < 0 && errno == EINTR);
  ::close(fd);
  if (written == static_cast<ssize_t>(entry.size())) noted.insert(folder.native());
}

std::vector<UnsettledFolders> UnsettledFolders::ofEndedMakers() {
  std::vector<UnsettledFolders> found;
  const fs::path lists = listsFolder();
  std::vector<std::string> names;
  if (DIR* entries = ::opendir(lists.c_str())) {
    while (struct dirent* entry = ::readdir(entries)) names.emplace_back(entry->d_name);
    ::closedir(entries);
  }
  for (const auto& name : names) {
    auto maker = OwnerMark::parse(name);
    if (!maker || maker->liveness() != OwnerMark::Liveness::dead) continue;
    auto text = readWholeFile(lists / name, kMaxListBytes);
    if (!text) continue;
    UnsettledFolders list{lists / name, *maker, {}};
    for (std::size_t at = 0, end; (end = text->find('\0', at)) != std::string::npos; at = end + 1) {
      if (end > at) list.folders.emplace_back(text->substr(at, end - at));
    }
    found.push_back(std::move(list));
  }
  return found;
}

void UnsettledFolders::drop() const { (void)::unlink(file.c_str()); }

}  // namespace sorvex
