/*
 * Finds the core's resource folder on disk and resolves names inside it. Candidate folders come
 * from the running program's place and from up to two build-time macros; the first that is an
 * existing folder becomes the bundle. That outcome, success or failure, is kept in a
 * function-local static.
 */
#include "SorvexCore/Foundation/ResourceBundle.h"

#include "SorvexCore/Platform/Executable.h"

namespace sorvex {

namespace fs = std::filesystem;

std::optional<ResourceBundle> ResourceBundle::open(const fs::path& folder) {
  std::error_code error;
  // With the error_code overload, a path that cannot be examined counts as no folder instead of
  // throwing.
  if (folder.empty() || !fs::is_directory(folder, error)) return std::nullopt;
  return ResourceBundle(folder);
}

std::optional<fs::path> ResourceBundle::resourcePath(std::string_view name) const {
  // Only what lies inside the bundle: no absolute path, no way up.
  const fs::path relative(name);
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  // Parts are compared whole, so "a/../b" is refused while a name such as "..notes" passes.
  for (const fs::path& part : relative) {
    if (part == "..") return std::nullopt;
  }
  fs::path resource = path_ / relative;
  std::error_code error;
  if (!fs::exists(resource, error)) return std::nullopt;
  return resource;
}

namespace SorvexResources {

std::vector<fs::path> candidatePaths() {
  std::vector<fs::path> candidates;
  if (auto executable = executablePath()) candidates.push_back(executable->parent_path() / bundleFolderName);
#ifdef SORVEX_INSTALL_DATA_DIR
  candidates.push_back(fs::path(SORVEX_INSTALL_DATA_DIR) / bundleFolderName);
#endif
#ifdef SORVEX_BUILD_RESOURCE_DIR
  candidates.emplace_back(SORVEX_BUILD_RESOURCE_DIR);
#endif
  return candidates;
}

std::expected<ResourceBundle, ResourceBundleError> findBundle(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    if (auto bundle = ResourceBundle::open(candidate)) return *std::move(bundle);
  }
  return std::unexpected(ResourceBundleError{std::string(bundleName), candidates});
}

const std::expected<ResourceBundle, ResourceBundleError>& bundle() {
  // A failed search is kept too: a folder that appears later goes unnoticed until the process
  // restarts.
  static const std::expected<ResourceBundle, ResourceBundleError> found = findBundle(candidatePaths());
  return found;
}

}  // namespace SorvexResources
}  // namespace sorvex
