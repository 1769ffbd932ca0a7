/*
 * Checks where the resource bundle is looked for, which candidate is taken and which resource
 * names it answers. The first two bundle tests use the real bundle beside the running test program
 * and so need the build's layout on disk. The others make folders in a TempDir and pass their own
 * candidates to findBundle, or open a folder directly, so they do not depend on that layout.
 */
#include "SorvexCore/Foundation/ResourceBundle.h"

#include <gtest/gtest.h>

#include "SorvexCore/Foundation/BuildInfo.h"
#include "SorvexCore/Platform/Executable.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(BuildInfoTest, VersionWithoutInformationFile) { EXPECT_EQ(BuildInfo::version, "1.0"); }

// The test programs lie in the build's bin folder, next to the copied bundle.
TEST(ResourceBundleTest, FindsTheBundleNextToTheRunningProgram) {
  // Held by reference, since the last check of this test compares addresses.
  const auto& bundle = SorvexResources::bundle();
  ASSERT_TRUE(bundle.has_value()) << bundle.error().description();
  // equivalent asks whether both paths lead to the same folder on disk; the next check also fixes
  // the spelling of the path.
  EXPECT_TRUE(fs::equivalent(bundle->path(), testing::binaryPath("Sorvex_SorvexCore.bundle")));
  EXPECT_EQ(bundle->path(), executablePath().value().parent_path() / "Sorvex_SorvexCore.bundle");
  for (const char* folder : {"Help", "Profiles", "Themes", "Scripting"}) {
    const auto resource = bundle->resourcePath(folder);
    ASSERT_TRUE(resource.has_value()) << folder;
    EXPECT_EQ(*resource, bundle->path() / folder);
    EXPECT_TRUE(fs::is_directory(*resource));
  }
  // A second call returns the same object, so the search result is kept and references to it stay
  // good.
  EXPECT_EQ(&SorvexResources::bundle(), &bundle);
}

TEST(ResourceBundleTest, CandidatesInOrder) {
  const auto candidates = SorvexResources::candidatePaths();
  // Must hold before the indexing below, so it stops the test on failure.
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], executablePath().value().parent_path() / "Sorvex_SorvexCore.bundle");
  EXPECT_EQ(candidates[1].filename(), "Sorvex_SorvexCore.bundle");
  EXPECT_EQ(candidates[1].parent_path().filename(), "sorvex");  // <prefix>/share/sorvex
  EXPECT_EQ(candidates[2].filename(), "Sorvex_SorvexCore.bundle");
}

TEST(ResourceBundleTest, TakesTheFirstCandidateThatIsAFolder) {
  TempDir dir;
  const fs::path missing = dir / "missing/Sorvex_SorvexCore.bundle";
  // A plain file with the right name shows that existing is not enough; the candidate must be a
  // folder.
  const fs::path file = dir.write("file/Sorvex_SorvexCore.bundle", "not a folder");
  const fs::path first = dir.mkdir("first/Sorvex_SorvexCore.bundle");
  const fs::path second = dir.mkdir("second/Sorvex_SorvexCore.bundle");
  dir.mkdir("first/Sorvex_SorvexCore.bundle/Help");

  const auto found = SorvexResources::findBundle({missing, file, first, second});
  ASSERT_TRUE(found.has_value());
  // Both first and second would do, so this is decided by order alone.
  EXPECT_EQ(found->path(), first);
  EXPECT_EQ(found->resourcePath("Help"), first / "Help");
  // The bundle opens without this folder; a missing resource is reported only when it is asked
  // for.
  EXPECT_EQ(found->resourcePath("Themes"), std::nullopt);

  // A link to a bundle folder opens like the folder.
  fs::create_directory_symlink(second, dir / "link");
  // The path stays the link's own and is not resolved to its target.
  EXPECT_EQ(SorvexResources::findBundle({missing, dir / "link"})->path(), dir / "link");
}

TEST(ResourceBundleTest, NoCandidateNamesTheMissingBundle) {
  TempDir dir;
  const std::vector<fs::path> candidates = {dir / "a/Sorvex_SorvexCore.bundle", dir / "b/Sorvex_SorvexCore.bundle"};
  const auto found = SorvexResources::findBundle(candidates);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().description(), "unable to find bundle named Sorvex_SorvexCore");
  // The error keeps the paths tried, in the order given.
  EXPECT_EQ(found.error().searched, candidates);
  EXPECT_FALSE(SorvexResources::findBundle({}).has_value());
}

TEST(ResourceBundleTest, ResourcesStayInsideTheBundle) {
  TempDir dir;
  // This file really exists, so the refusals below come from where it lies and not from its
  // absence.
  dir.write("outside.txt", "x");
  dir.write("bundle/inside.txt", "y");
  const auto bundle = ResourceBundle::open(dir / "bundle");
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->resourcePath("inside.txt"), dir / "bundle/inside.txt");
  EXPECT_EQ(bundle->resourcePath("../outside.txt"), std::nullopt);
  // Joining an absolute path with operator/ drops the left side, so an absolute name would
  // otherwise leave the bundle without any "..".
  EXPECT_EQ(bundle->resourcePath((dir / "outside.txt").string()), std::nullopt);
  // An empty name does not stand for the bundle folder itself.
  EXPECT_EQ(bundle->resourcePath(""), std::nullopt);
}

}  // namespace
}  // namespace sorvex
