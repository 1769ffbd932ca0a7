/*
 * Decides whether a rule applies to a selection of files, and gives that rule and the context menu
 * contribution around it equality, hashing and JSON. A selection test first picks and counts
 * candidates, then runs the single-item test on them. Equality and hash both treat canonically
 * equivalent Unicode text as the same, and must be changed together. Decoding reads everything
 * into locals and assigns the target last, so an exception on the way leaves the target as it was.
 */
#include "SorvexCore/Commands/FileMatch.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Foundation/HashCombine.h"

namespace sorvex {
namespace {

using Node = nlohmann::json;

// Absent counts as 0 and a present value as its hash plus one, so an absent list and an empty one,
// whose hash is 0, feed 0 and 1 into the seed.
template <class T>
void hashOptional(std::size_t& seed, const std::optional<T>& value, std::size_t (*hashOf)(const T&)) {
  hashCombine(seed, value ? hashOf(*value) + 1 : 0);
}

// An absent list differs from an empty one, and order counts. The four-iterator form of std::equal
// also returns false for different lengths.
bool sameTexts(const std::optional<std::vector<std::string>>& a, const std::optional<std::vector<std::string>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return std::equal(a->begin(), a->end(), b->begin(), b->end(),
                    [](const std::string& x, const std::string& y) { return unicode::canonicallyEqual(x, y); });
}

// Content providers' locations are not file paths ("archive:…"); file URLs are absolute paths.
bool isFileURL(const std::filesystem::path& url) { return url.is_absolute(); }

// These arrays back allCases and the search in fromRaw, so a new enumerator has to be added here
// and in rawValue, which tells just two values apart.
constexpr std::array<FileMatch::Subject, 2> kSubjects = {FileMatch::Subject::targets, FileMatch::Subject::cursor};
constexpr std::array<ContextMenuContribution::Placement, 2> kPlacements = {
    ContextMenuContribution::Placement::item, ContextMenuContribution::Placement::background};

}  // namespace

// MARK: FileMatch

FileMatch::FileMatch(Subject subject, std::optional<std::vector<FileKind>> kinds,
                     std::optional<std::vector<std::string>> extensions, std::optional<bool> directories,
                     std::optional<bool> files, std::optional<bool> packages, bool allowVirtual, std::int64_t minItems,
                     bool any)
    : subject(subject),
      kinds(std::move(kinds)),
      extensions(std::move(extensions)),
      directories(directories),
      files(files),
      packages(packages),
      allowVirtual(allowVirtual),
      minItems(minItems),
      any(any) {}

// The conditions are joined by "and": the first that fails ends the test, and one that is not set
// lets the item through.
bool FileMatch::matches(const FileItem& item) const {
  if (item.kind() == FileKind::parent) return false;
  if (!allowVirtual && !isFileURL(item.url())) return false;
  // A package is a directory on disk but is treated as a file here.
  const bool isFolder = item.isDirectory() && !item.isPackage();
  // Comparing an optional with false is true only if it holds false, so both an unset value and
  // true let the item pass. With directories set to false and files unset, a folder fails while a
  // file or package goes on.
  if (isFolder ? directories == false : files == false) return false;
  // Packages face two switches: files set to false has already excluded them above, and this one
  // excludes them while leaving ordinary files alone.
  if (item.isPackage() && packages == false) return false;
  // A list that is present but empty matches no kind, so nothing passes; an absent list sets no
  // limit. The extension list behaves the same way.
  if (kinds && std::find(kinds->begin(), kinds->end(), item.kind()) == kinds->end()) return false;
  if (extensions) {
    // The entries are not lower-cased: one written with a capital never matches.
    const std::string ext = unicode::lowercased(item.ext());
    if (std::none_of(extensions->begin(), extensions->end(),
                     [&](const std::string& entry) { return unicode::canonicallyEqual(entry, ext); })) {
      return false;
    }
  }
  return true;
}

// Collects pointers into the caller's items, which is enough because they are used only during the
// call. Depending on the subject, either the targets or the cursor is ignored altogether.
bool FileMatch::matches(std::span<const FileItem> targets, const FileItem* cursor) const {
  std::vector<const FileItem*> candidates;
  if (subject == Subject::cursor) {
    // Gives at most one candidate, so with the cursor as subject a minItems of 2 or more can never
    // be met.
    if (cursor != nullptr && cursor->kind() != FileKind::parent) candidates.push_back(cursor);
  } else {
    for (const auto& item : targets) {
      if (item.kind() != FileKind::parent) candidates.push_back(&item);
    }
  }
  // Counts candidates, not passing items. With minItems 2 and any set, three files of which one
  // passes are accepted. The cast makes the comparison signed, so a negative minimum is met rather
  // than turned into a huge number.
  if (static_cast<std::int64_t>(candidates.size()) < minItems) return false;
  // Reached without candidates only if minItems is 0 or less. It is needed for the any case, as
  // any_of over nothing is false.
  if (candidates.empty()) return true;
  auto passes = [&](const FileItem* item) { return matches(*item); };
  return any ? std::any_of(candidates.begin(), candidates.end(), passes)
             : std::all_of(candidates.begin(), candidates.end(), passes);
}

// Lists are compared in order, so the same kinds in another sequence make a different rule even
// though they match the same items.
bool operator==(const FileMatch& a, const FileMatch& b) {
  return a.subject == b.subject && a.kinds == b.kinds && sameTexts(a.extensions, b.extensions) &&
         a.directories == b.directories && a.files == b.files && a.packages == b.packages &&
         a.allowVirtual == b.allowVirtual && a.minItems == b.minItems && a.any == b.any;
}

// Covers the same fields as operator==. Equal values must hash alike, hence canonicalHash for the
// extensions, which are compared by canonicallyEqual.
std::size_t FileMatch::hash() const {
  std::size_t seed = static_cast<std::size_t>(subject);
  hashOptional<std::vector<FileKind>>(seed, kinds, [](const std::vector<FileKind>& list) {
    std::size_t h = list.size();
    for (auto kind : list) hashCombine(h, static_cast<std::size_t>(kind));
    return h;
  });
  hashOptional<std::vector<std::string>>(seed, extensions, [](const std::vector<std::string>& list) {
    std::size_t h = list.size();
    for (const auto& ext : list) hashCombine(h, unicode::canonicalHash(ext));
    return h;
  });
  // Keeps three states apart: unset gives 0, false 1 and true 2.
  for (const auto& flag : {directories, files, packages}) hashCombine(seed, flag ? (*flag ? 2 : 1) : 0);
  hashCombine(seed, allowVirtual);
  hashCombine(seed, std::hash<std::int64_t>()(minItems));
  hashCombine(seed, any);
  return seed;
}

std::string_view rawValue(FileMatch::Subject subject) {
  return subject == FileMatch::Subject::targets ? "targets" : "cursor";
}

// Compares canonically rather than byte by byte, but case still counts, so "Cursor" yields
// nullopt.
template <>
std::optional<FileMatch::Subject> fromRaw<FileMatch::Subject>(std::string_view raw) {
  for (auto subject : kSubjects) {
    if (unicode::canonicallyEqual(rawValue(subject), raw)) return subject;
  }
  return std::nullopt;
}

template <>
std::span<const FileMatch::Subject> allCases<FileMatch::Subject>() {
  return kSubjects;
}

void to_json(Node& node, FileMatch::Subject subject) { node = rawValue(subject); }

// The dereference relies on invalidRawValue leaving by an exception when no case was found.
void from_json(const Node& node, FileMatch::Subject& subject) {
  auto raw = decoding::value<std::string>(node);
  auto found = fromRaw<FileMatch::Subject>(raw);
  if (!found) decoding::invalidRawValue("FileMatch.Subject", raw);
  subject = *found;
}

// The four fixed fields are written first and an optional one only if it is set. An empty list is
// written as an empty array, which keeps it distinct from an absent one on reading.
void to_json(Node& node, const FileMatch& match) {
  node = Node{{"subject", match.subject},
              {"allowVirtual", match.allowVirtual},
              {"minItems", match.minItems},
              {"any", match.any}};
  if (match.kinds) {
    Node kinds = Node::array();
    for (auto kind : *match.kinds) kinds.push_back(rawValue(kind));
    node["kinds"] = std::move(kinds);
  }
  if (match.extensions) node["extensions"] = *match.extensions;
  if (match.directories) node["directories"] = *match.directories;
  if (match.files) node["files"] = *match.files;
  if (match.packages) node["packages"] = *match.packages;
}

void from_json(const Node& node, FileMatch& match) {
  const auto& object = decoding::object(node, "FileMatch");
  auto subject = decoding::required<FileMatch::Subject>(object, "subject");
  std::optional<std::vector<FileKind>> kinds;
  // Names are read as strings first and converted one by one, so that an unknown kind can be
  // reported with its position.
  if (auto names = decoding::optional<std::vector<std::string>>(object, "kinds")) {
    kinds.emplace();
    for (std::size_t index = 0; index < names->size(); ++index) {
      auto kind = fromRaw<FileKind>((*names)[index]);
      if (!kind) {
        // The nested calls carry the key and then the index to the error, so a bad second entry is
        // reported under "kinds" and 1.
        decoding::at(std::string("kinds"),
                     [&] { decoding::at(index, [&] { decoding::invalidRawValue("FileKind", (*names)[index]); }); });
      }
      kinds->push_back(*kind);
    }
  }
  auto extensions = decoding::optional<std::vector<std::string>>(object, "extensions");
  auto directories = decoding::optional<bool>(object, "directories");
  auto files = decoding::optional<bool>(object, "files");
  auto packages = decoding::optional<bool>(object, "packages");
  auto allowVirtual = decoding::required<bool>(object, "allowVirtual");
  auto minItems = decoding::required<std::int64_t>(object, "minItems");
  auto any = decoding::required<bool>(object, "any");
  match = FileMatch(subject, std::move(kinds), std::move(extensions), directories, files, packages, allowVirtual,
                    minItems, any);
}

// MARK: ContextMenuContribution

ContextMenuContribution::ContextMenuContribution(Placement placement, std::string group, MenuAnchor anchor,
                                                 std::vector<MenuNode> nodes, FileMatch when, bool hideWhenUnavailable,
                                                 std::int64_t order)
    : placement(placement),
      group(std::move(group)),
      anchor(std::move(anchor)),
      nodes(std::move(nodes)),
      when(std::move(when)),
      hideWhenUnavailable(hideWhenUnavailable),
      order(order) {}

// Nodes are compared in sequence, so reordering them makes a different contribution.
bool operator==(const ContextMenuContribution& a, const ContextMenuContribution& b) {
  return a.placement == b.placement && unicode::canonicallyEqual(a.group, b.group) && a.anchor == b.anchor &&
         a.nodes == b.nodes && a.when == b.when && a.hideWhenUnavailable == b.hideWhenUnavailable && a.order == b.order;
}

// Takes in the same seven fields as operator==, with the group hashed canonically to agree with
// it. The node count goes in before the nodes themselves.
std::size_t ContextMenuContribution::hash() const {
  std::size_t seed = static_cast<std::size_t>(placement);
  hashCombine(seed, unicode::canonicalHash(group));
  hashCombine(seed, anchor.hash());
  hashCombine(seed, nodes.size());
  for (const auto& node : nodes) hashCombine(seed, node.hash());
  hashCombine(seed, when.hash());
  hashCombine(seed, hideWhenUnavailable);
  hashCombine(seed, std::hash<std::int64_t>()(order));
  return seed;
}

std::string_view rawValue(ContextMenuContribution::Placement placement) {
  return placement == ContextMenuContribution::Placement::item ? "item" : "background";
}

// Looks the text up by running rawValue over the known cases, so the names are spelled in one
// place for both directions.
template <>
std::optional<ContextMenuContribution::Placement> fromRaw<ContextMenuContribution::Placement>(std::string_view raw) {
  for (auto placement : kPlacements) {
    if (unicode::canonicallyEqual(rawValue(placement), raw)) return placement;
  }
  return std::nullopt;
}

template <>
std::span<const ContextMenuContribution::Placement> allCases<ContextMenuContribution::Placement>() {
  return kPlacements;
}

void to_json(Node& node, ContextMenuContribution::Placement placement) { node = rawValue(placement); }

void from_json(const Node& node, ContextMenuContribution::Placement& placement) {
  auto raw = decoding::value<std::string>(node);
  auto found = fromRaw<ContextMenuContribution::Placement>(raw);
  if (!found) decoding::invalidRawValue("ContextMenuContribution.Placement", raw);
  placement = *found;
}

// The nested values are written through their own to_json overloads, so a change to the format of
// FileMatch also changes this one.
void to_json(Node& node, const ContextMenuContribution& contribution) {
  node = Node{{"placement", contribution.placement}, {"group", contribution.group},
              {"anchor", contribution.anchor},       {"nodes", contribution.nodes},
              {"when", contribution.when},           {"hideWhenUnavailable", contribution.hideWhenUnavailable},
              {"order", contribution.order}};
}

// The keys are read in this order, so if several are missing or wrong, the first of them in this
// order is the one reported.
void from_json(const Node& node, ContextMenuContribution& contribution) {
  const auto& object = decoding::object(node, "ContextMenuContribution");
  auto placement = decoding::required<ContextMenuContribution::Placement>(object, "placement");
  auto group = decoding::required<std::string>(object, "group");
  auto anchor = decoding::required<MenuAnchor>(object, "anchor");
  auto nodes = decoding::required<std::vector<MenuNode>>(object, "nodes");
  auto when = decoding::required<FileMatch>(object, "when");
  auto hideWhenUnavailable = decoding::required<bool>(object, "hideWhenUnavailable");
  auto order = decoding::required<std::int64_t>(object, "order");
  contribution = ContextMenuContribution(placement, std::move(group), std::move(anchor), std::move(nodes),
                                         std::move(when), hideWhenUnavailable, order);
}

}  // namespace sorvex
