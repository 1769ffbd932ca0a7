/*
 * Builds the final node list of one menu from its groups and the contributions addressed to it.
 * compose turns those contributions into insertions, merge places them in the groups, and join
 * filters by visibility and puts separators between the groups. Filtering comes after merging, so
 * a hidden command still works as an anchor for visible nodes. An anchor that is not found loses
 * no nodes: they go to the group end and a line goes into the report.
 */
#include "SorvexCore/Commands/MenuComposer.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <utility>

namespace sorvex {
namespace {

bool isSeparator(const MenuNode& node) { return node.as<MenuNode::Separator>() != nullptr; }

// The position of the first top-level command entry of that command.
std::optional<std::size_t> anchorPosition(const std::vector<MenuNode>& nodes, const CommandID& command) {
  for (std::size_t position = 0; position < nodes.size(); ++position) {
    const auto* entry = nodes[position].as<MenuNode::Command>();
    if (entry != nullptr && entry->id == command) return position;
  }
  return std::nullopt;
}

// A position past the end is clamped to the end. nodes must not be the same vector as into, since
// insert cannot take its range from the vector it changes.
void insertAt(std::vector<MenuNode>& into, std::size_t position, const std::vector<MenuNode>& nodes) {
  into.insert(into.begin() + static_cast<std::ptrdiff_t>(std::min(position, into.size())), nodes.begin(), nodes.end());
}

}  // namespace

ComposedMenu MenuComposer::compose(const MenuModel& menu,
                                   const std::vector<IndexedContribution<MenuContribution>>& contributions,
                                   const CommandPredicate& isVisible) {
  std::vector<Insertion> insertions;
  for (const auto& [index, contribution] : contributions) {
    if (contribution.menu != menu.id) continue;
    insertions.push_back({contribution.group, contribution.anchor, contribution.nodes, contribution.order, index,
                          "module #" + std::to_string(index)});
  }
  ComposedMenu composed;
  auto groups = merge(menu.groups, insertions, composed.report);
  composed.nodes = join(groups, isVisible);
  return composed;
}

std::vector<MenuGroup> MenuComposer::merge(std::vector<MenuGroup> groups, const std::vector<Insertion>& insertions,
                                           std::vector<std::string>& report) {
  // Sorts positions and leaves the insertions in place. Lower order goes first, then lower index;
  // insertions equal in both keep their list order.
  std::vector<std::size_t> sorted(insertions.size());
  std::iota(sorted.begin(), sorted.end(), std::size_t{0});
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
    const auto& first = insertions[a];
    const auto& second = insertions[b];
    return std::pair(first.order, first.index) < std::pair(second.order, second.index);
  });

  // These count the nodes already placed at each group start and after each anchor, so that the
  // next insertion there lands behind them.
  std::map<std::string, std::size_t> startCounts;
  std::map<std::pair<std::string, std::string>, std::size_t> afterCounts;
  for (std::size_t position : sorted) {
    const Insertion& insertion = insertions[position];
    auto group = std::find_if(groups.begin(), groups.end(), [&](const MenuGroup& g) { return g.id == insertion.group; });
    if (group == groups.end()) {
      // An unknown group is appended after the existing ones, and later insertions naming it find
      // it by id. emplace_back can move the storage, so the iterator is taken anew.
      groups.emplace_back(insertion.group, std::vector<MenuNode>{});
      group = std::prev(groups.end());
    }
    auto& nodes = group->nodes;
    auto notFound = [&](std::string_view direction, const CommandID& anchor) {
      report.push_back(insertion.source + ": anchor " + std::string(direction) + " " + anchor.rawValue +
                       " not found in group " + insertion.group + "; placed at the group end");
      nodes.insert(nodes.end(), insertion.nodes.begin(), insertion.nodes.end());
    };
    // Dereferenced only for after and before, so anchors of those two kinds must carry a command.
    const auto anchor = insertion.anchor.commandID();
    switch (insertion.anchor.kind()) {
      case MenuAnchor::Kind::after: {
        auto found = anchorPosition(nodes, *anchor);
        if (!found) {
          notFound("after", *anchor);
          break;
        }
        // With nodes A, B and two insertions after A, X goes to 0 + 0 + 1 = 1 and Y to 0 + 1 + 1 =
        // 2, giving A, X, Y, B. Without the count Y would come before X.
        std::size_t& count = afterCounts[{insertion.group, anchor->rawValue}];
        insertAt(nodes, *found + count + 1, insertion.nodes);
        count += insertion.nodes.size();
        break;
      }
      case MenuAnchor::Kind::before: {
        auto found = anchorPosition(nodes, *anchor);
        if (!found) {
          notFound("before", *anchor);
          break;
        }
        // No count is needed, because each insertion pushes the anchor right: before B in A, B, X
        // goes to 1, then B is found at 2 and Y goes there, giving A, X, Y, B.
        insertAt(nodes, *found, insertion.nodes);
        break;
      }
      case MenuAnchor::Kind::groupStart: {
        std::size_t& count = startCounts[insertion.group];
        insertAt(nodes, count, insertion.nodes);
        count += insertion.nodes.size();
        break;
      }
      case MenuAnchor::Kind::groupEnd:
        nodes.insert(nodes.end(), insertion.nodes.begin(), insertion.nodes.end());
        break;
    }
  }
  return groups;
}

std::vector<MenuNode> MenuComposer::join(const std::vector<MenuGroup>& groups, const CommandPredicate& isVisible) {
  std::vector<MenuNode> joined;
  for (const auto& group : groups) {
    auto nodes = clean(filter(group.nodes, isVisible));
    // A group with nothing visible is passed over before the separator is added, so it leaves no
    // line of its own.
    if (nodes.empty()) continue;
    if (!joined.empty()) joined.push_back(MenuNode::separator());
    joined.insert(joined.end(), std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end()));
  }
  return clean(joined);
}

std::vector<MenuNode> MenuComposer::filter(const std::vector<MenuNode>& nodes, const CommandPredicate& isVisible) {
  std::vector<MenuNode> kept;
  for (const auto& node : nodes) {
    if (const auto* command = node.as<MenuNode::Command>()) {
      if (isVisible(command->id)) kept.push_back(node);
    } else if (const auto* submenu = node.as<MenuNode::Submenu>()) {
      // Children are cleaned before the empty test, so a submenu left with only separators is
      // dropped too. The recursion applies this at each depth.
      auto children = clean(filter(submenu->children, isVisible));
      if (!children.empty()) kept.push_back(MenuNode::submenu(submenu->id, submenu->title, std::move(children)));
    } else {
      // Separators are kept without asking isVisible; clean removes those that filtering has left
      // at an edge or side by side.
      kept.push_back(node);
    }
  }
  return kept;
}

// Drops leading, repeated and trailing separators: with S for a separator, S, A, S, S, B, S
// becomes A, S, B. It works on one level only; filter calls it for the children of each submenu.
std::vector<MenuNode> MenuComposer::clean(const std::vector<MenuNode>& nodes) {
  std::vector<MenuNode> cleaned;
  for (const auto& node : nodes) {
    if (isSeparator(node) && (cleaned.empty() || isSeparator(cleaned.back()))) continue;
    cleaned.push_back(node);
  }
  while (!cleaned.empty() && isSeparator(cleaned.back())) cleaned.pop_back();
  return cleaned;
}

}  // namespace sorvex
