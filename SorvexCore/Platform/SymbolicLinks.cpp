#include "SorvexCore/Platform/SymbolicLinks.h"

#include <optional>
#include <string>

#include "SorvexCore/Platform/TreeWalk.h"

namespace sorvex {

std::expected<std::vector<std::string>, SystemError> symbolicLinksBelow(
    const std::filesystem::path& folder, const std::function<bool(std::string_view, bool)>& skip) {
  std::vector<std::string> links;
  // The relative path of the folder entered at each depth: the walk goes in pre-order.
  std::vector<std::string> folders{""};
  std::optional<SystemError> failure;
  TreeWalkVisitor visitor;
  visitor.visit = [&](const TreeWalkEntry& entry) {
    const std::string& above = folders[entry.depth - 1];
    std::string relative = above.empty() ? std::string(entry.name) : above + "/" + std::string(entry.name);
    const bool isFolder = entry.isDirectory && !entry.isSymlink;
    if (skip && skip(relative, isFolder)) return TreeWalkStep::skipContents;
    if (entry.isSymlink) {
      links.push_back(std::move(relative));
    } else if (isFolder) {
      folders.resize(entry.depth + 1);
      folders[entry.depth] = std::move(relative);
    }
    return TreeWalkStep::proceed;
  };
  // A folder left unread could hide a link: the answer would be wrong, so there is none.
  visitor.failed = [&](const TreeWalkEntry& entry, int error) {
    failure = SystemError{error, folders[entry.depth] + ": " + systemErrorText(error)};
    return TreeWalkStep::stop;
  };
  if (auto walked = walkTree(folder, visitor, /*followRootLink=*/true); !walked)
    return std::unexpected(SystemError::fromErrno(walked.error()));
  if (failure) return std::unexpected(*failure);
  return links;
}

}  // namespace sorvex
