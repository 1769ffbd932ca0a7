#include "SorvexCore/Platform/FolderWalk.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "FolderTreeModel.h"

namespace sorvex {
namespace {

using namespace model;

constexpr std::size_t kSource = 0;
constexpr std::size_t kCopy = 1;

// Two trees walked in step, deeper than each side may keep open, as a copy walks its source and its
// copy. A source folder let go is moved out meanwhile: the climb out of it finds that on the source
// side alone, every folder handed out on either side is the one entered at its level, and each side
// keeps no more open than its limit.
TEST(FolderWalkTest, TwoSidesClimbInStepAndEachJudgesItsOwnFolders) {
  for (bool aboveReplacedToo : {false, true}) {
    SCOPED_TRACE(aboveReplacedToo);
    Tree tree;
    constexpr std::size_t kLimit = 4;
    FolderWalk<Folder, TreeAccess, int, 2> walk(TreeAccess{&tree}, kLimit);
    std::array<std::vector<int>, 2> model{std::vector{0}, std::vector{tree.child(0, "copies")}};
    walk.enter({opened(tree, model[kSource][0]), opened(tree, model[kCopy][0])}, {}, 0);
    for (int level = 1; level <= 12; ++level) {
      for (auto side : {kSource, kCopy}) model[side].push_back(tree.child(model[side].back(), "d"));
      walk.enter({opened(tree, model[kSource].back()), opened(tree, model[kCopy].back())}, {"d", "d"}, level);
      ASSERT_LE(static_cast<std::size_t>(tree.live), 2 * kLimit);
    }
    for (std::size_t level = 0; level < walk.depth(); ++level) {
      EXPECT_EQ(walk.listings()[level], static_cast<int>(level));
      for (auto side : {kSource, kCopy}) {
        auto folder = walk.folderAt(level, side);
        ASSERT_TRUE(folder) << level;
        EXPECT_EQ(folder->get().number, model[side][level]) << level;
      }
    }
    // Source level 3 is let go; level 4 moves to the source's root, as a rename would.
    tree.parents[model[kSource][4]] = 0;
    tree.children.erase({model[kSource][3], "d"});
    if (aboveReplacedToo) tree.children[{model[kSource][2], "d"}] = tree.next++;
    while (walk.depth() > 5) {
      auto left = walk.leave();
      EXPECT_EQ(left.listing, static_cast<int>(walk.depth()));
      for (auto side : {kSource, kCopy}) {
        EXPECT_TRUE(left.sides[side].stayed);
        ASSERT_TRUE(left.sides[side].above);
        EXPECT_EQ(left.sides[side].above->get().number, model[side][walk.depth() - 1]);
      }
    }
    auto left = walk.leave();
    EXPECT_EQ(left.sides[kSource].name, "d");
    EXPECT_FALSE(left.sides[kSource].stayed);
    EXPECT_TRUE(left.sides[kCopy].stayed);
    ASSERT_TRUE(left.sides[kCopy].above);
    EXPECT_EQ(left.sides[kCopy].above->get().number, model[kCopy][3]);
    if (aboveReplacedToo) {
      ASSERT_FALSE(left.sides[kSource].above);
      EXPECT_EQ(left.sides[kSource].above.error(), ESTALE);
    } else {
      ASSERT_TRUE(left.sides[kSource].above);
      EXPECT_EQ(left.sides[kSource].above->get().number, model[kSource][3]);
    }
    walk.clear();
    EXPECT_EQ(tree.live, 0);
  }
}

}  // namespace
}  // namespace sorvex
