/*
 * Reduces a repository-wide git status to what one folder's listing needs. Each entry is either
 * below the folder, where it marks the immediate child on its path, or an enclosing directory,
 * whose state the folder inherits. A lookup by name then prefers the child's mark to the inherited
 * one. The result is a plain value, compared with Unicode-aware text equality.
 */
#include "SorvexCore/Integrations/GitDirectoryStatus.h"

#include <limits>

namespace sorvex {

GitDirectoryStatus GitDirectoryStatus::make(const std::filesystem::path& root, const GitPorcelainStatus& status,
                                            std::string_view relativeDirectory) {
  GitDirectoryStatus result;
  result.root = root;
  result.branch = status.branchLabel();
  result.ahead = status.ahead;
  result.behind = status.behind;

  // The closing slash keeps siblings apart: "src/" does not match "src2/a".
  const std::string prefix = relativeDirectory.empty() ? std::string() : std::string(relativeDirectory) + "/";
  // Of several entries that cover the whole folder, the folder's own wins, else the deepest
  // enclosing one, whatever order the entries come in.
  constexpr std::size_t kOwnEntry = std::numeric_limits<std::size_t>::max();
  std::size_t inheritedDepth = 0;
  auto inherit = [&](std::size_t depth, GitFileStatus state) {
    // The entry's length serves as depth: for the folder "lib/vendor/x", "lib/vendor/" (11) beats
    // "lib/" (4).
    if (result.inherited && depth <= inheritedDepth) return;
    result.inherited = state;
    inheritedDepth = depth;
  };

  for (const auto& [path, state] : status.entries) {
    const std::string_view entry = path;
    if (entry.starts_with(prefix)) {
      std::string_view rest = entry.substr(prefix.size());
      if (rest.empty()) {
        inherit(kOwnEntry, state);
        continue;
      }
      std::string_view trimmed = rest;
      if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
      const bool deeper = trimmed.find('/') != std::string_view::npos;
      // In "src", an ignored "src/a/b/" is skipped, while an ignored "src/a/" marks "a", because
      // its trailing slash was trimmed before the test.
      if (deeper && state == GitFileStatus::ignored) continue;
      const std::size_t first = rest.find_first_not_of('/');
      std::string_view name = rest;
      if (first != std::string_view::npos) {
        name = rest.substr(first);
        name = name.substr(0, name.find('/'));
      }
      auto [slot, inserted] = result.children.try_emplace(std::string(name), state);
      // Several entries may fall on one child; the state declared earlier in GitFileStatus wins,
      // so the order of that enum sets the precedence.
      if (!inserted && state < slot->second) slot->second = state;
    } else if (entry.ends_with('/') && std::string_view(prefix).starts_with(entry)) {
      inherit(entry.size(), state);
    }
  }
  return result;
}

std::optional<GitFileStatus> GitDirectoryStatus::status(std::string_view name) const {
  if (auto found = children.find(name); found != children.end()) return found->second;
  return inherited;
}

std::string GitDirectoryStatus::summary() const {
  std::string text = "\u2387 ";
  text += branch ? *branch : std::string("detached");
  if (ahead > 0) text += " \u2191" + std::to_string(ahead);
  if (behind > 0) text += " \u2193" + std::to_string(behind);
  return text;
}

bool operator==(const GitDirectoryStatus& a, const GitDirectoryStatus& b) {
  if (a.root != b.root || a.ahead != b.ahead || a.behind != b.behind || a.inherited != b.inherited) return false;
  if (a.branch.has_value() != b.branch.has_value()) return false;
  if (a.branch && !unicode::canonicallyEqual(*a.branch, *b.branch)) return false;
  // With equal sizes and keys unique under canonical equality, looking up one side's names in the
  // other is enough. The map's own comparison would compare the names byte by byte.
  if (a.children.size() != b.children.size()) return false;
  for (const auto& [name, status] : a.children) {
    auto other = b.children.find(name);
    if (other == b.children.end() || other->second != status) return false;
  }
  return true;
}

}  // namespace sorvex
