/*
 * Lists, reads, writes and removes extended attributes through the l* xattr calls, translating
 * between bare names and prefixed ones on the way in and out. The three functions that take a name
 * check it and the path before building the full name, since both reach the system as C strings.
 * Both reading functions ask for the size first, then fetch, and start over when the data outgrew
 * the buffer in between.
 */
#include "SorvexCore/Platform/ExtendedAttributes.h"

#include "SorvexCore/Platform/FileMetadata.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>

namespace sorvex {

namespace {

constexpr std::string_view kUserPrefix = "user.";

// A name holding a NUL byte would name another attribute once it reaches the system.
bool isValidName(std::string_view name) { return !name.empty() && name.find('\0') == std::string_view::npos; }

std::string qualified(std::string_view name) {
  std::string full(kUserPrefix);
  full.append(name);
  return full;
}

}  // namespace

std::expected<std::vector<std::string>, int> userAttributeNames(const std::filesystem::path& path) {
  if (hasEmbeddedNul(path)) return std::unexpected(EINVAL);
  std::string buffer;
  for (;;) {
    ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0) return std::unexpected(errno);
    // A fetch with a zero-length buffer would only query the size again, so the empty list ends
    // here.
    if (size == 0) return std::vector<std::string>{};
    buffer.assign(static_cast<std::size_t>(size), '\0');
    ssize_t used = ::llistxattr(path.c_str(), buffer.data(), buffer.size());
    if (used < 0 && errno == ERANGE) continue;  // grew in between
    if (used < 0) return std::unexpected(errno);
    buffer.resize(static_cast<std::size_t>(used));
    break;
  }
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < buffer.size()) {
    std::size_t end = buffer.find('\0', start);
    if (end == std::string::npos) end = buffer.size();
    std::string_view name(buffer.data() + start, end - start);
    // "user.tag" yields "tag"; a bare "user." is skipped, as it would give an empty name that the
    // other functions reject.
    if (name.starts_with(kUserPrefix) && name.size() > kUserPrefix.size()) {
      names.emplace_back(name.substr(kUserPrefix.size()));
    }
    // For "user.a\0security.b\0" the first name ends at 6, so the next search starts at 7.
    start = end + 1;
  }
  return names;
}

std::expected<std::string, int> userAttribute(const std::filesystem::path& path, std::string_view name,
                                              std::size_t maxBytes) {
  if (!isValidName(name) || hasEmbeddedNul(path)) return std::unexpected(EINVAL);
  std::string full = qualified(name);
  for (;;) {
    ssize_t size = ::lgetxattr(path.c_str(), full.c_str(), nullptr, 0);
    if (size < 0) return std::unexpected(errno);
    // Checked before allocating and again on each retry, so a growing value cannot pass the limit.
    if (static_cast<std::size_t>(size) > maxBytes) return std::unexpected(E2BIG);
    std::string value(static_cast<std::size_t>(size), '\0');
    if (size == 0) return value;
    ssize_t used = ::lgetxattr(path.c_str(), full.c_str(), value.data(), value.size());
    if (used < 0 && errno == ERANGE) continue;
    if (used < 0) return std::unexpected(errno);
    // The value may have shrunk since it was measured; leftover NULs would otherwise count as
    // data.
    value.resize(static_cast<std::size_t>(used));
    return value;
  }
}

std::expected<void, int> setUserAttribute(const std::filesystem::path& path, std::string_view name,
                                          std::string_view value) {
  if (!isValidName(name) || hasEmbeddedNul(path)) return std::unexpected(EINVAL);
  std::string full = qualified(name);
  // The explicit length lets the value hold NUL bytes, unlike the name.
  if (::lsetxattr(path.c_str(), full.c_str(), value.data(), value.size(), 0) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> removeUserAttribute(const std::filesystem::path& path, std::string_view name) {
  if (!isValidName(name) || hasEmbeddedNul(path)) return std::unexpected(EINVAL);
  // Even "security.x" becomes "user.security.x" here, so removal stays within the user namespace.
  std::string full = qualified(name);
  if (::lremovexattr(path.c_str(), full.c_str()) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace sorvex
