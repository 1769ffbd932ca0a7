#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "SorvexCore/Settings/AgentPolicy.h"
#include "SorvexCore/Platform/PathResolution.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

// Restores the current folder when the test changes it.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~ScopedCurrentFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A real tree with a hidden folder and links that lead into it:
//   Private/x/y           the hidden folder
//   Private-2, PrivateNotes, Public, Secret
//   Public/toPrivate      -> <root>/Private
//   Public/toSub          -> <root>/Private/x
//   Public/relative       -> ../Private
//   Public/chain          -> <root>/Public/toPrivate
//   Public/dangling       -> <root>/Private/new.txt (does not exist yet)
//   Public/toSecret       -> <root>/Secret
//   Public/loop           -> itself
class AgentPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(temp.path()).string();
    temp.mkdir("Private/x/y");
    temp.mkdir("Private-2");
    temp.mkdir("PrivateNotes");
    temp.mkdir("Public");
    temp.mkdir("Secret");
    temp.mkdir("Caf\xC3\xA9");
    fs::create_symlink(root + "/Private", root + "/Public/toPrivate");
    fs::create_symlink(root + "/Private/x", root + "/Public/toSub");
    fs::create_symlink("../Private", root + "/Public/relative");
    fs::create_symlink(root + "/Public/toPrivate", root + "/Public/chain");
    fs::create_symlink(root + "/Private/new.txt", root + "/Public/dangling");
    fs::create_symlink(root + "/Secret", root + "/Public/toSecret");
    fs::create_symlink(root + "/Public/loop", root + "/Public/loop");
  }

  testing::TempDir temp;
  std::string root;
};

TEST_F(AgentPolicyTest, HiddenFolderFence) {
  AgentPolicy policy(false, {root + "/Private"}, true);
  struct Case {
    std::string path;
    bool withoutLinks;  // resolvingSymlinks false
    bool withLinks;     // resolvingSymlinks true
  };
  const std::vector<Case> cases = {
      {"/Private", true, true},
      {"/Private/x/y", true, true},
      {"/Private/not/there/yet.txt", true, true},
      // Only whole components count.
      {"/Private-2", false, false},
      {"/PrivateNotes", false, false},
      {"", false, false},
      {"/private", false, false},
      {"/Public", false, false},
      // "." and "..", repeated and trailing "/".
      {"/Public/../Private", true, true},
      {"/Public/./../Private/", true, true},
      {"//Private///x//", true, true},
      {"/Private/../Public", false, false},
      {"/Private/..", false, false},
      // Links that lead into the hidden folder count only when links are followed.
      {"/Public/toPrivate", false, true},
      {"/Public/toPrivate/x/y", false, true},
      {"/Public/toSub", false, true},
      {"/Public/relative/x", false, true},
      {"/Public/chain/x", false, true},
      // Not there yet, under a linked parent; a dangling link whose target would be created inside.
      {"/Public/toPrivate/new-folder/new.txt", false, true},
      {"/Public/dangling", false, true},
      // ".." after a link is the link target's parent on disk, not in the text.
      {"/Public/toSub/../z", false, true},
      {"/Public/toSecret/../Private", false, true},
      {"/Public/toSecret", false, false},
      // A link loop ends the walk: where the path leads cannot be told, so it is refused.
      {"/Public/loop/x", false, true},
  };
  for (const auto& testCase : cases) {
    std::string path = testCase.path.empty() ? "" : root + testCase.path;
    SCOPED_TRACE(path);
    EXPECT_EQ(policy.isExcluded(path, false), testCase.withoutLinks);
    EXPECT_EQ(policy.isExcluded(path, true), testCase.withLinks);
  }
}

TEST_F(AgentPolicyTest, BlanksRelativePathsAndNulBytes) {
  AgentPolicy policy(false, {root + "/Private"}, false);
  EXPECT_TRUE(policy.isExcluded("  " + root + "/Private/x\t", false));
  {
    ScopedCurrentFolder inside(root + "/Public");
    EXPECT_TRUE(policy.isExcluded("../Private/x", false));
    EXPECT_TRUE(policy.isExcluded("toPrivate", true));
    EXPECT_FALSE(policy.isExcluded("toPrivate", false));
    EXPECT_FALSE(policy.isExcluded(".", true));
  }
  {
    ScopedCurrentFolder inside(root + "/Private");
    EXPECT_TRUE(policy.isExcluded(".", false));
    EXPECT_FALSE(policy.isExcluded(" \t ", true));
  }
  std::string withNul = root + "/Public";
  withNul += '\0';
  withNul += "/x";
  EXPECT_TRUE(policy.isExcluded(withNul, false));
  EXPECT_TRUE(AgentPolicy(false, {}, false).isExcluded(withNul, true));
  EXPECT_FALSE(AgentPolicy(false, {}, false).isExcluded(root + "/Private", true));
}

TEST_F(AgentPolicyTest, CanonicallyEquivalentNamesAreTheSameFolder) {
  AgentPolicy decomposedHidden(false, {root + "/Cafe\xCC\x81"}, false);
  EXPECT_TRUE(decomposedHidden.isExcluded(root + "/Caf\xC3\xA9/menu", false));
  EXPECT_TRUE(decomposedHidden.isExcluded(root + "/Caf\xC3\xA9", true));
  AgentPolicy composedHidden(false, {root + "/Caf\xC3\xA9"}, false);
  EXPECT_TRUE(composedHidden.isExcluded(root + "/Cafe\xCC\x81/menu", false));
  EXPECT_FALSE(composedHidden.isExcluded(root + "/Cafe", false));
  // Ill-formed bytes are kept: two different broken names stay different.
  AgentPolicy broken(false, {root + "/bad\xFF"}, false);
  EXPECT_TRUE(broken.isExcluded(root + "/bad\xFF/x", false));
  EXPECT_FALSE(broken.isExcluded(root + "/bad\xFE/x", false));
}

TEST_F(AgentPolicyTest, HiddenLinksHideTheirTargetsToo) {
  AgentPolicy policy(false, {"", "/", root + "/Public/toSecret/", "  " + root + "/Private-2"}, false);
  EXPECT_EQ(policy.excludedPaths, (std::vector<std::string>{root + "/Public/toSecret", root + "/Private-2"}));
  EXPECT_EQ(policy.variants(),
            (std::vector<std::string>{root + "/Public/toSecret", root + "/Secret", root + "/Private-2"}));
  EXPECT_TRUE(policy.isExcluded(root + "/Secret/a", false));
  EXPECT_TRUE(policy.isExcluded(root + "/Public/toSecret/a", false));
  EXPECT_FALSE(policy.isExcluded(root + "/Private", true));

  // Changing the list afterwards hides nothing new: a new policy does.
  policy.excludedPaths.push_back(root + "/Private");
  EXPECT_FALSE(policy.isExcluded(root + "/Private", false));
}

TEST(AgentPolicyNormalizeTest, Normalize) {
  const std::string home = homeDirectory().string();
  const std::string cwd = currentDirectoryPath();
  EXPECT_EQ(AgentPolicy::normalize(" ~/Documents/ "), home + "/Documents");
  EXPECT_EQ(AgentPolicy::normalize("~"), home);
  EXPECT_EQ(AgentPolicy::normalize("/"), "/");
  EXPECT_EQ(AgentPolicy::normalize("   "), "");
  EXPECT_EQ(AgentPolicy::normalize(""), "");
  EXPECT_EQ(AgentPolicy::normalize("\t\xC2\xA0\xE3\x80\x80"), "");
  EXPECT_EQ(AgentPolicy::normalize("/a/./b/../c/"), "/a/c");
  EXPECT_EQ(AgentPolicy::normalize("/a//b///"), "/a/b");
  EXPECT_EQ(AgentPolicy::normalize("/../.."), "/");
  EXPECT_EQ(AgentPolicy::normalize("/Users/A/Private"), "/Users/A/Private");
  // Line breaks are not blanks.
  EXPECT_EQ(AgentPolicy::normalize("/a\n"), "/a\n");
  EXPECT_EQ(AgentPolicy::normalize("a/b"), (cwd == "/" ? "" : cwd) + "/a/b");
  if (auto rootHome = homeDirectoryOfUser("root")) {
    EXPECT_EQ(AgentPolicy::normalize("~root/x"), AgentPolicy::normalize(*rootHome + "/x"));
  }
  EXPECT_EQ(AgentPolicy::normalize("~no-such-user-zq/x"), (cwd == "/" ? "" : cwd) + "/~no-such-user-zq/x");
}

TEST(AgentPolicyConstructionTest, FromSettingsAndEquality) {
  const std::string home = homeDirectory().string();
  Settings::AgentSettings settings;
  settings.readOnly = true;
  settings.confirmActions = false;
  settings.excludedPaths = {"", "/", " ~/Private/ ", "/Users/a/Link"};
  AgentPolicy policy(settings);
  EXPECT_TRUE(policy.readOnly);
  EXPECT_FALSE(policy.confirmsActions);
  EXPECT_EQ(policy.excludedPaths, (std::vector<std::string>{home + "/Private", "/Users/a/Link"}));

  AgentPolicy other(true, {home + "/Private", "/Users/a/Link"}, true);
  EXPECT_EQ(policy, other);
  EXPECT_NE(policy, AgentPolicy(false, {home + "/Private", "/Users/a/Link"}, false));
  EXPECT_NE(policy, AgentPolicy(true, {"/Users/a/Link", home + "/Private"}, false));
  EXPECT_EQ(AgentPolicy(false, {"/x/Caf\xC3\xA9"}, false), AgentPolicy(false, {"/x/Cafe\xCC\x81"}, false));
}

}  // namespace
}  // namespace sorvex
