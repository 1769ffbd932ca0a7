#include "SorvexCore/Operations/DestinationNames.h"

#include <string>

#include "SorvexCore/FileSystem/FileKind.h"
#include "SorvexCore/Platform/FileMetadata.h"

namespace sorvex {

namespace {

bool existsFollowingLinks(const std::filesystem::path& path) { return fileStatusFollowingLinks(path).has_value(); }

// A file name holds at most this many bytes.
constexpr std::size_t kNameMax = 255;

// "<base><suffix>[.ext]", the base shortened as far as needed for the name to fit, never inside
// a UTF-8 sequence: a free name is one that can be made.
std::string fitted(const std::string& base, const std::string& suffix, const std::string& ext) {
  const std::string tail = ext.empty() ? suffix : suffix + "." + ext;
  std::string kept = base;
  if (kept.size() + tail.size() > kNameMax) {
    std::size_t length = tail.size() < kNameMax ? kNameMax - tail.size() : 0;
    while (length > 0 && (static_cast<unsigned char>(kept[length]) & 0xC0) == 0x80) --length;
    kept.resize(length);
  }
  return kept + tail;
}

// The first name "<base><suffix> N[.ext]" for N = 2, 3, ... that is free in `folder`.
std::filesystem::path firstFreeNumbered(const std::filesystem::path& folder, const std::string& base,
                                        const std::string& suffix, const std::string& ext,
                                        const std::function<bool(const std::filesystem::path&)>& isTaken) {
  for (unsigned long long n = 2;; ++n) {
    std::filesystem::path candidate = folder / fitted(base, suffix + " " + std::to_string(n), ext);
    if (!isTaken(candidate)) return candidate;
  }
}

}  // namespace

std::filesystem::path duplicateDestination(const std::filesystem::path& url) {
  std::filesystem::path folder = url.parent_path();
  std::string name = url.filename().string();
  FileKindClassifier::NameParts parts = FileKindClassifier::splitName(name);
  auto status = fileStatus(url);
  if (status && status->isDirectory() && !FileKindClassifier::isPackageName(name)) {
    parts = {name, {}};
  }
  std::filesystem::path first = folder / fitted(parts.base, " copy", parts.ext);
  if (!existsFollowingLinks(first)) return first;
  return firstFreeNumbered(folder, parts.base, " copy", parts.ext, existsFollowingLinks);
}

std::filesystem::path uniqueDestination(const std::filesystem::path& url) {
  return uniqueDestination(url, existsFollowingLinks);
}

std::filesystem::path uniqueDestination(const std::filesystem::path& url,
                                        const std::function<bool(const std::filesystem::path&)>& isTaken) {
  if (isTaken(url)) {
    FileKindClassifier::NameParts parts = FileKindClassifier::splitName(url.filename().string());
    return firstFreeNumbered(url.parent_path(), parts.base, "", parts.ext, isTaken);
  }
  return url;
}

}  // namespace sorvex
