#include "SorvexCore/Operations/DestinationNames.h"

#include <string>

#include "SorvexCore/FileSystem/FileKind.h"
#include "SorvexCore/Platform/FileMetadata.h"

namespace sorvex {

namespace {

bool existsFollowingLinks(const std::filesystem::path& path) { return fileStatusFollowingLinks(path).has_value(); }

std::string joined(const std::string& stem, const std::string& ext) {
  return ext.empty() ? stem : stem + "." + ext;
}

// The first name "<base><suffix> N[.ext]" for N = 2, 3, ... that is free in `folder`.
std::filesystem::path firstFreeNumbered(const std::filesystem::path& folder, const std::string& stem,
                                        const std::string& ext,
                                        const std::function<bool(const std::filesystem::path&)>& isTaken) {
  for (unsigned long long n = 2;; ++n) {
    std::filesystem::path candidate = folder / joined(stem + " " + std::to_string(n), ext);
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
  std::filesystem::path first = folder / joined(parts.base + " copy", parts.ext);
  if (!existsFollowingLinks(first)) return first;
  return firstFreeNumbered(folder, parts.base + " copy", parts.ext, existsFollowingLinks);
}

std::filesystem::path uniqueDestination(const std::filesystem::path& url) {
  return uniqueDestination(url, existsFollowingLinks);
}

std::filesystem::path uniqueDestination(const std::filesystem::path& url,
                                        const std::function<bool(const std::filesystem::path&)>& isTaken) {
  if (isTaken(url)) {
    FileKindClassifier::NameParts parts = FileKindClassifier::splitName(url.filename().string());
    return firstFreeNumbered(url.parent_path(), parts.base, parts.ext, isTaken);
  }
  return url;
}

}  // namespace sorvex
