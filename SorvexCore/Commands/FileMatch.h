#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/FileSystem/FileItem.h"
#include "SorvexCore/FileSystem/FileKind.h"
#include "SorvexCore/Foundation/RawValue.h"
#include "SorvexCore/Commands/MenuVocabulary.h"

namespace sorvex {

// Whether something applies to the items a user works on: by kind, extension, folder, file or
// package nature and virtual location, with a least count and any-or-all. The ".." entry never
// passes and is never counted. An item is virtual when its URL is not a file path (not absolute,
// such as a content provider's "scheme:…" location).
struct FileMatch {
  enum class Subject {
    targets,  // the items an action applies to, as the caller passes them
    cursor,   // only the item under the cursor
  };

  Subject subject = Subject::targets;
  std::optional<std::vector<FileKind>> kinds;          // present: the kind must be listed
  std::optional<std::vector<std::string>> extensions;  // present: the lower-cased extension must be listed
  std::optional<bool> directories;                     // false excludes folders
  std::optional<bool> files;                           // false excludes files and packages
  std::optional<bool> packages;                        // false excludes packages
  bool allowVirtual = true;
  std::int64_t minItems = 1;
  bool any = true;  // one passing item suffices; false: all must pass

  // The default is `always`: at least one item other than "..".
  FileMatch() = default;
  FileMatch(Subject subject, std::optional<std::vector<FileKind>> kinds,
            std::optional<std::vector<std::string>> extensions, std::optional<bool> directories,
            std::optional<bool> files, std::optional<bool> packages, bool allowVirtual, std::int64_t minItems,
            bool any);

  static const FileMatch always;

  // The test of one item.
  bool matches(const FileItem& item) const;
  // The test of a selection: the targets or the cursor item, as `subject` says.
  bool matches(std::span<const FileItem> targets, const FileItem* cursor) const;

  friend bool operator==(const FileMatch& a, const FileMatch& b);
  std::size_t hash() const;
};

inline const FileMatch FileMatch::always{};

std::string_view rawValue(FileMatch::Subject subject);
template <>
std::optional<FileMatch::Subject> fromRaw<FileMatch::Subject>(std::string_view raw);
template <>
std::span<const FileMatch::Subject> allCases<FileMatch::Subject>();
void to_json(nlohmann::json& node, FileMatch::Subject subject);
void from_json(const nlohmann::json& node, FileMatch::Subject& subject);

// JSON: "subject", "allowVirtual", "minItems", "any" required; "kinds", "extensions",
// "directories", "files", "packages" optional (absent or null is none, none is left out).
void to_json(nlohmann::json& node, const FileMatch& match);
void from_json(const nlohmann::json& node, FileMatch& match);

// A module's addition to the context menu of items or of a panel's background.
struct ContextMenuContribution {
  enum class Placement { item, background };

  Placement placement = Placement::item;
  std::string group;
  MenuAnchor anchor;
  std::vector<MenuNode> nodes;
  // For `item` the selection must satisfy it; for `background` only `allowVirtual` counts.
  FileMatch when;
  bool hideWhenUnavailable = false;  // leave out entries whose commands are unavailable
  std::int64_t order = 0;

  ContextMenuContribution() = default;
  ContextMenuContribution(Placement placement, std::string group, MenuAnchor anchor, std::vector<MenuNode> nodes,
                          FileMatch when, bool hideWhenUnavailable, std::int64_t order);

  friend bool operator==(const ContextMenuContribution& a, const ContextMenuContribution& b);
  std::size_t hash() const;
};

std::string_view rawValue(ContextMenuContribution::Placement placement);
template <>
std::optional<ContextMenuContribution::Placement> fromRaw<ContextMenuContribution::Placement>(std::string_view raw);
template <>
std::span<const ContextMenuContribution::Placement> allCases<ContextMenuContribution::Placement>();
void to_json(nlohmann::json& node, ContextMenuContribution::Placement placement);
void from_json(const nlohmann::json& node, ContextMenuContribution::Placement& placement);

// JSON: all seven keys required and always written.
void to_json(nlohmann::json& node, const ContextMenuContribution& contribution);
void from_json(const nlohmann::json& node, ContextMenuContribution& contribution);

}  // namespace sorvex

template <>
struct std::hash<sorvex::FileMatch> {
  std::size_t operator()(const sorvex::FileMatch& value) const noexcept { return value.hash(); }
};
template <>
struct std::hash<sorvex::ContextMenuContribution> {
  std::size_t operator()(const sorvex::ContextMenuContribution& value) const noexcept { return value.hash(); }
};
