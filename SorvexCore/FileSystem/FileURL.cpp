/*
 * Normalizes paths as text and converts between paths and file URLs, byte by byte. The normalizing
 * functions share one scan that spots text already in standard form, so only other spellings are
 * rebuilt. None of this looks at the disk: symbolic links are not resolved, and ".." just cancels
 * the name before it.
 */
#include "SorvexCore/FileSystem/FileURL.h"

#include <string>

#include "SorvexCore/Foundation/TextBytes.h"

namespace sorvex {

namespace {

// '%', '?' and '#' must stay out of this set, because pathFromFileURL reads them as an escape or
// the end of the path.
bool isPlainPathByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '/': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Nothing for normalizing to change: no empty, "." or ".." segment and no trailing "/".
bool isStandardized(std::string_view text) {
  if (text.empty() || text == "/") return true;
  if (text.back() == '/') return false;
  std::size_t start = text.front() == '/' ? 1 : 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const auto segment = text.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::filesystem::path standardizedPath(const std::filesystem::path& path) {
  if (isStandardized(path.native())) return path;
  return standardizedString(path);
}

std::string lastNamedComponent(const std::filesystem::path& path) {
  std::filesystem::path standard = standardizedPath(path);
  std::string name = standard.filename().string();
  return name.empty() ? standard.string() : name;
}

std::string standardizedString(const std::filesystem::path& path) {
  if (isStandardized(path.native())) return path.native();
  // Normalizing keeps a trailing "/": "/T/a/../dir/" becomes "/T/dir/", which the loop below
  // trims. It stops at one character so that "/" survives.
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The view points into `path` or `storage`, so both must outlive it unchanged.
std::string_view standardizedString(const std::filesystem::path& path, std::string& storage) {
  if (isStandardized(path.native())) return path.native();
  storage = standardizedString(path);
  return storage;
}

std::string_view parentOfStandardized(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string fileURLString(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path.native()) {
    if (isPlainPathByte(c)) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      // The loop reads unsigned bytes, so the shift gives 0 to 15 even above 0x7F: 0xC3 becomes
      // "%C3".
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return url;
}

std::expected<std::filesystem::path, std::string> pathFromFileURL(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) {
    return std::unexpected("not a file URL");
  }
  std::string_view rest = url.substr(kScheme.size());
  // Only the host goes; the slash after it stays as the root, which the next check requires.
  if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
  if (!rest.starts_with('/')) return std::unexpected("not a local file URL");
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    // A raw '?' or '#' ends the path, while "%3F" is decoded below and stays in the name.
    if (c == '?' || c == '#') break;
    if (c != '%') {
      if (c == '\0') return std::unexpected("NUL byte in the path");
      path.push_back(c);
      continue;
    }
    // Both digits must lie inside the text, so a final "%4" is refused; "%41" gives 4 * 16 + 1 =
    // 65, 'A'.
    int high = i + 2 < rest.size() ? hexValue(rest[i + 1]) : -1;
    int low = i + 2 < rest.size() ? hexValue(rest[i + 2]) : -1;
    if (high < 0 || low < 0) return std::unexpected("broken percent escape");
    char decoded = static_cast<char>(high * 16 + low);
    // "%00" passes the raw check above, so the decoded byte is tested too.
    if (decoded == '\0') return std::unexpected("NUL byte in the path");
    path.push_back(decoded);
    i += 2;
  }
  return std::filesystem::path(std::move(path));
}

}  // namespace sorvex
