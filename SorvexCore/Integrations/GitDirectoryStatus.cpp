#include "SorvexCore/Integrations/GitDirectoryStatus.h"

namespace sorvex {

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
  if (a.children.size() != b.children.size()) return false;
  for (const auto& [name, status] : a.children) {
    auto other = b.children.find(name);
    if (other == b.children.end() || other->second != status) return false;
  }
  return true;
}

}  // namespace sorvex
