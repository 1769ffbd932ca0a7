#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvex {

// A folder of resources shipped with the core: each resource is a file or folder in it.
class ResourceBundle {
 public:
  // The bundle at that folder, or none when no folder is there.
  static std::optional<ResourceBundle> open(const std::filesystem::path& folder);

  const std::filesystem::path& path() const { return path_; }

  // The resource of that name ("Help", "Scripting", …), or none when the bundle lacks it.
  std::optional<std::filesystem::path> resourcePath(std::string_view name) const;

  friend bool operator==(const ResourceBundle&, const ResourceBundle&) = default;

 private:
  explicit ResourceBundle(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct ResourceBundleError {
  std::string bundleName;                       // "Sorvex_SorvexCore"
  std::vector<std::filesystem::path> searched;  // every place looked at, in order

  std::string description() const { return "unable to find bundle named " + bundleName; }
  friend bool operator==(const ResourceBundleError&, const ResourceBundleError&) = default;
};

namespace SorvexResources {

inline constexpr std::string_view bundleName = "Sorvex_SorvexCore";
inline constexpr std::string_view bundleFolderName = "Sorvex_SorvexCore.bundle";

// Where the core's bundle may lie, in the order they are tried: next to the running program,
// in the installed data folder, in the build tree.
std::vector<std::filesystem::path> candidatePaths();

// The first candidate that opens as a bundle; the error lists them all when none does.
std::expected<ResourceBundle, ResourceBundleError> findBundle(const std::vector<std::filesystem::path>& candidates);

// The core's resource bundle, looked for once per process and kept (also when its folder later
// disappears). Safe from any thread.
const std::expected<ResourceBundle, ResourceBundleError>& bundle();

}  // namespace SorvexResources
}  // namespace sorvex
