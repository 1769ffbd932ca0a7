#include "SorvexCore/Settings/AgentPolicy.h"

#include <unicode/utf8.h>

#include <algorithm>

#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/PathResolution.h"
#include "SorvexCore/Platform/ResolvedPath.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {
namespace {

std::string absolute(std::string text) {
  if (text.starts_with('/')) return text;
  std::string folder = currentDirectoryPath();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + text;
}

// "." removed and ".." applied to the text; repeated and trailing "/" dropped.
std::string standardized(std::string_view absolutePath) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start <= absolutePath.size()) {
    std::size_t slash = absolutePath.find('/', start);
    if (slash == std::string_view::npos) slash = absolutePath.size();
    std::string_view component = absolutePath.substr(start, slash - start);
    if (component == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    start = slash + 1;
  }
  if (components.empty()) return "/";
  std::string result;
  for (auto component : components) {
    result += '/';
    result += component;
  }
  return result;
}

// The canonical (NFC) form of a path for comparison. Names are bytes: runs of well-formed UTF-8
// are normalised, ill-formed bytes are kept, so two different broken names never become equal.
std::string comparisonKey(std::string_view path) {
  if (unicode::isValidUTF8(path)) return unicode::nfc(path);
  std::string key;
  const auto* bytes = reinterpret_cast<const uint8_t*>(path.data());
  int32_t length = static_cast<int32_t>(path.size());
  int32_t runStart = 0;
  int32_t index = 0;
  while (index < length) {
    int32_t start = index;
    UChar32 c;
    U8_NEXT(bytes, index, length, c);
    if (c < 0) {
      key += unicode::nfc(path.substr(static_cast<std::size_t>(runStart), static_cast<std::size_t>(start - runStart)));
      key.append(path.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
      runStart = index;
    }
  }
  key += unicode::nfc(path.substr(static_cast<std::size_t>(runStart)));
  return key;
}

bool isSameOrInside(std::string_view candidate, std::string_view folder) {
  if (!candidate.starts_with(folder)) return false;
  return candidate.size() == folder.size() || candidate[folder.size()] == '/';
}

// What both questions answer before reading links: a NUL byte is always excluded (no file has such
// a name; the system calls would see a shorter path than the one checked), and with no hidden
// folder or no path nothing is.
std::optional<bool> plainlyExcluded(std::string_view path, const std::vector<std::string>& folders) {
  if (path.find('\0') != std::string_view::npos) return true;
  if (folders.empty() || path.empty()) return false;
  return std::nullopt;
}

// Whether any of a path's candidate keys `meets` any hidden folder's key; a path whose links cannot
// be followed to the end (no keys) cannot be told to lie outside.
bool anyKeyMeets(const std::optional<std::vector<std::string>>& keys, const std::vector<std::string>& folders,
                 bool (*meets)(const std::string& key, const std::string& folder)) {
  if (!keys) return true;
  for (const auto& key : *keys) {
    for (const auto& folder : folders) {
      if (meets(key, folder)) return true;
    }
  }
  return false;
}

}  // namespace

AgentPolicy::AgentPolicy(bool readOnly, const std::vector<std::string>& excludedPaths, bool confirmsActions)
    : readOnly(readOnly), confirmsActions(confirmsActions) {
  for (const auto& path : excludedPaths) {
    std::string normalized = normalize(path);
    if (normalized.empty() || normalized == "/") continue;
    this->excludedPaths.push_back(std::move(normalized));
  }
  for (const auto& entry : this->excludedPaths) {
    variants_.push_back(entry);
    std::string resolved = resolvingSymlinks(entry);
    if (resolved != entry) variants_.push_back(std::move(resolved));
  }
  variantKeys_.reserve(variants_.size());
  for (const auto& variant : variants_) variantKeys_.push_back(comparisonKey(variant));
}

AgentPolicy::AgentPolicy(const Settings::AgentSettings& settings)
    : AgentPolicy(settings.readOnly, settings.excludedPaths, settings.confirmActions) {}

std::string AgentPolicy::normalize(std::string_view path) {
  std::string expanded = expandTildeAndUser(unicode::trimmedBlanks(path));
  if (expanded.empty()) return {};
  return standardized(absolute(std::move(expanded)));
}

std::optional<std::vector<std::string>> AgentPolicy::candidateKeys(std::string_view path,
                                                                    bool resolvingSymlinks) const {
  std::string expanded = expandTildeAndUser(unicode::trimmedBlanks(path));
  if (expanded.empty()) return std::vector<std::string>{};  // blank text names no folder, not the current one
  std::string unstandardized = absolute(std::move(expanded));
  std::string normalized = standardized(unstandardized);
  std::vector<std::string> candidates{normalized};
  if (resolvingSymlinks) {
    // The text's own reading first, then the kernel's, where "link/.." is the target's parent.
    for (const std::string& text : {normalized, unstandardized}) {
      auto resolved = ResolvedPath::resolve(text);
      if (!resolved) return std::nullopt;
      if (std::find(candidates.begin(), candidates.end(), resolved->path()) == candidates.end()) {
        candidates.push_back(resolved->path());
      }
    }
  }
  for (auto& candidate : candidates) candidate = comparisonKey(candidate);
  return candidates;
}

bool AgentPolicy::isExcluded(std::string_view path, bool resolvingSymlinks) const {
  if (auto excluded = plainlyExcluded(path, variantKeys_)) return *excluded;
  return anyKeyMeets(candidateKeys(path, resolvingSymlinks), variantKeys_,
                     [](const std::string& key, const std::string& folder) { return isSameOrInside(key, folder); });
}

bool AgentPolicy::isOrHoldsExcluded(std::string_view path, bool resolvingSymlinks) const {
  if (auto excluded = plainlyExcluded(path, variantKeys_)) return *excluded;
  return anyKeyMeets(candidateKeys(path, resolvingSymlinks), variantKeys_, [](const std::string& key, const std::string& folder) {
    return key == "/" || isSameOrInside(key, folder) || isSameOrInside(folder, key);
  });
}

bool operator==(const AgentPolicy& a, const AgentPolicy& b) {
  return a.readOnly == b.readOnly &&
         std::equal(a.excludedPaths.begin(), a.excludedPaths.end(), b.excludedPaths.begin(), b.excludedPaths.end(),
                    [](const std::string& x, const std::string& y) { return comparisonKey(x) == comparisonKey(y); });
}

}  // namespace sorvex
