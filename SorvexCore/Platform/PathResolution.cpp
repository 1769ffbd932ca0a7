#include "SorvexCore/Platform/PathResolution.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

namespace sorvex {
namespace {

// The kernel's own limit on links followed in one walk (MAXSYMLINKS).
constexpr int kMaxSymlinks = 40;

void appendComponents(std::string_view path, std::deque<std::string>& into, bool atFront) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (atFront) {
    into.insert(into.begin(), parts.begin(), parts.end());
  } else {
    into.insert(into.end(), parts.begin(), parts.end());
  }
}

void dropLastComponent(std::string& path) {
  std::size_t slash = path.rfind('/');
  path.erase(slash == 0 ? 1 : slash);
}

}  // namespace

std::optional<std::string> symbolicLinkDestination(std::string_view path) {
  std::string name(path);
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  std::string target(256, '\0');
  for (;;) {
    ssize_t length = ::readlink(name.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::string currentDirectoryPath() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> homeDirectoryOfUser(std::string_view userName) {
  std::string name(userName);
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int status = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (status == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

std::string resolvingSymlinks(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/' || absolutePath.find('\0') != std::string_view::npos) {
    return std::string(absolutePath);
  }
  std::deque<std::string> pending;
  appendComponents(absolutePath, pending, false);

  std::string resolved = "/";
  int linksFollowed = 0;
  while (!pending.empty()) {
    std::string component = std::move(pending.front());
    pending.pop_front();
    if (component == ".") continue;
    if (component == "..") {
      dropLastComponent(resolved);
      continue;
    }
    std::string next = resolved;
    if (next.back() != '/') next += '/';
    next += component;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) {
      // Missing or not searchable: the name stays text. A later ".." may lead back to folders
      // that exist, whose links are followed again (as creating the missing folders would).
      resolved = std::move(next);
      continue;
    }
    if (S_ISLNK(info.st_mode) && linksFollowed < kMaxSymlinks) {
      if (auto target = symbolicLinkDestination(next); target && !target->empty()) {
        ++linksFollowed;
        if (target->front() == '/') resolved = "/";
        appendComponents(*target, pending, true);
        continue;
      }
    }
    resolved = std::move(next);
  }
  return resolved;
}

}  // namespace sorvex
