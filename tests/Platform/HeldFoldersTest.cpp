#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FolderTreeModel.h"
#include "SorvexCore/Platform/HeldFolders.h"

namespace sorvex {
namespace {

using namespace model;

// Random walks down, up and back to any level: every level is the folder entered there, the
// deepest stays open, the count of open folders is the one kept, and it stays within the limit
// wherever every folder can be told again.
TEST(HeldFoldersTest, RandomWalksKeepEveryLevelAndNoMoreOpenThanTheLimit) {
  for (bool someUnreadable : {false, true}) {
    SCOPED_TRACE(someUnreadable);
    Tree tree;
    if (someUnreadable) tree.unreadable = {3, 4, 20};
    constexpr std::size_t kLimit = 4;
    HeldFolders<Folder, TreeAccess> held(TreeAccess{&tree}, kLimit);
    std::vector<int> model = {0};  // the folder number at each level
    held.push(opened(tree, 0), {});
    std::mt19937 random(7);
    for (int step = 0; step < 20000; ++step) {
      const auto choice = random() % 10;
      if (choice < 5 && model.size() < 60) {
        const std::string name = "n" + std::to_string(random() % 3);
        const int number = tree.child(model.back(), name);
        held.push(opened(tree, number), name);
        model.push_back(number);
      } else if (choice < 8 && model.size() > 1) {
        ASSERT_TRUE(held.pop());
        model.pop_back();
      } else {
        const std::size_t level = random() % model.size();
        auto folder = held.at(level);
        ASSERT_TRUE(folder) << level;
        ASSERT_EQ(folder->get().number, model[level]) << level;
      }
      ASSERT_EQ(held.size(), model.size());
      const int opens = tree.opens;
      auto deepest = held.deepest();
      ASSERT_TRUE(deepest);
      ASSERT_EQ(deepest->get().number, model.back());
      ASSERT_EQ(tree.opens, opens) << "the deepest stays open";
      ASSERT_EQ(static_cast<std::size_t>(tree.live), held.held());
      if (!someUnreadable) {
        ASSERT_LE(held.held(), kLimit);
      }
    }
    held.clear();
    EXPECT_EQ(tree.live, 0);
  }
}

// A folder let go is moved elsewhere while the walk is below it: climbing out of it finds another
// folder above it. The folder the walk climbs back to is then opened again by its name as the one
// entered, or refused when its name leads elsewhere too; never handed out as it was let go.
TEST(HeldFoldersTest, AClimbOutOfAMovedFolderOpensTheFolderAboveByNameOrRefusesIt) {
  for (bool aboveReplacedToo : {false, true}) {
    SCOPED_TRACE(aboveReplacedToo);
    Tree tree;
    constexpr std::size_t kLimit = 4;
    HeldFolders<Folder, TreeAccess> held(TreeAccess{&tree}, kLimit);
    std::vector<int> model = {0};
    held.push(opened(tree, 0), {});
    for (int level = 1; level <= 12; ++level) {
      model.push_back(tree.child(model.back(), "d"));
      held.push(opened(tree, model.back()), "d");
    }
    // Level 3 is let go; level 4 moves to the root, as a rename would.
    ASSERT_EQ(tree.live, static_cast<int>(kLimit));
    tree.parents[model[4]] = 0;
    tree.children.erase({model[3], "d"});
    if (aboveReplacedToo) tree.children[{model[2], "d"}] = tree.next++;
    while (held.size() > 5) ASSERT_TRUE(held.pop());
    EXPECT_FALSE(held.pop());
    auto deepest = held.deepest();
    if (aboveReplacedToo) {
      ASSERT_FALSE(deepest);
      EXPECT_EQ(deepest.error(), ESTALE);
      EXPECT_TRUE(held.refused(3));
    } else {
      ASSERT_TRUE(deepest);
      EXPECT_EQ(deepest->get().number, model[3]);
    }
    EXPECT_EQ(static_cast<std::size_t>(tree.live), held.held());
  }
}

}  // namespace
}  // namespace sorvex
