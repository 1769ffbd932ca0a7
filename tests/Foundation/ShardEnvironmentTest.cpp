#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Support/TempDir.h"

namespace sorvex {
namespace {

// A ctest entry runs a share of a program's tests, named in GoogleTest's variables. Whatever the
// program starts while its tests run (itself again, to run one test alone) must not see the share,
// or it would count its one test as another share's and run nothing, and pass.
TEST(ShardEnvironmentTest, ATestRunsWithoutItsProgramsShare) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").native();
  const auto run = testing::runShell("GTEST_TOTAL_SHARDS=1 GTEST_SHARD_INDEX=0 '" + self +
                                     "' --gtest_filter=ShardEnvironmentTest.DISABLED_SeesNoShare"
                                     " --gtest_also_run_disabled_tests --gtest_brief=1");
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
}

// Run by the test above, in its share.
TEST(ShardEnvironmentTest, DISABLED_SeesNoShare) {
  EXPECT_EQ(std::getenv("GTEST_TOTAL_SHARDS"), nullptr);
  EXPECT_EQ(std::getenv("GTEST_SHARD_INDEX"), nullptr);
}

}  // namespace
}  // namespace sorvex
