#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SorvexCore/Platform/DescriptorFacts.h"

namespace sorvex::model {

// A model of the folders a walk holds, for tests of the walk engine.

// A tree of numbered folders in memory: a folder's number says where it is, and each open folder
// counts itself, so that what the held folders keep open can be counted.
struct Tree {
  std::map<std::pair<int, std::string>, int> children;
  std::map<int, int> parents;
  int next = 1;
  int live = 0;
  int opens = 0;
  // Folders whose identity cannot be read (what a walk must keep open).
  std::vector<int> unreadable;

  int child(int parent, const std::string& name) {
    auto [found, made] = children.try_emplace({parent, name}, next);
    if (made) parents[next++] = parent;
    return found->second;
  }
};

struct Folder {
  int number = 0;
  std::shared_ptr<void> life;
};

inline Folder opened(Tree& tree, int number) {
  ++tree.live;
  ++tree.opens;
  return {number, std::shared_ptr<void>(nullptr, [&tree](void*) { --tree.live; })};
}

struct TreeAccess {
  Tree* tree;
  std::expected<Folder, int> open(const Folder& parent, const std::string& name, bool) const {
    return opened(*tree, tree->child(parent.number, name));
  }
  std::expected<Folder, int> openParent(const Folder& child) const { return opened(*tree, tree->parents[child.number]); }
  std::optional<FileIdentity> identity(const Folder& folder) const {
    if (std::find(tree->unreadable.begin(), tree->unreadable.end(), folder.number) != tree->unreadable.end()) return {};
    return FileIdentity{1, static_cast<std::uint64_t>(folder.number)};
  }
};

}  // namespace sorvex::model
