/*
 * Checks how OpenTargets::plan turns paths, each flagged as a folder or not, into one target per
 * distinct folder.
 */
#include "SorvexCore/Panels/OpenTargets.h"

#include <gtest/gtest.h>

namespace sorvex {
namespace {

using Item = OpenTargets::Item;

TEST(OpenTargetsTest, GroupsItemsByFolder) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::vector<OpenTarget> expected;
  };
  // A file counts for its parent folder and a folder for itself, so x.txt and y.txt of /a give one
  // target that names x.txt, the first file seen. A folder given first still takes the name of a
  // later file in it, as /b does with h. Targets keep the order of first appearance, and the last
  // flag is false for the first target only.
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"two files of one folder", {{"/a/x.txt", false}, {"/a/y.txt", false}}, {{"/a", "x.txt", false}}},
      {"folder then file in it", {{"/a", true}, {"/a/x.txt", false}}, {{"/a", "x.txt", false}}},
      {"file then its folder", {{"/a/x.txt", false}, {"/a/", true}}, {{"/a", "x.txt", false}}},
      {"two folders", {{"/a", true}, {"/b", true}}, {{"/a", std::nullopt, false}, {"/b", std::nullopt, true}}},
      {"package as folder", {{"/Apps/Tool.app", true}}, {{"/Apps/Tool.app", std::nullopt, false}}},
      {"package as file", {{"/Apps/Tool.app", false}}, {{"/Apps", "Tool.app", false}}},
      {"dot-dot components", {{"/a/b/../c.txt", false}, {"/a/./d.txt", false}, {"//a//e.txt", false}},
       {{"/a", "c.txt", false}}},
      {"three folders", {{"/a/f", false}, {"/b", true}, {"/c/g", false}, {"/b/h", false}},
       {{"/a", "f", false}, {"/b", "h", true}, {"/c", "g", true}}},
      {"root", {{"/", true}, {"/etc", false}}, {{"/", "etc", false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenTargets::plan(c.items), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace sorvex
