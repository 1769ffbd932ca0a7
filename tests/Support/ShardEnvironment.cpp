// A ctest entry that runs a share of a program's tests names the share in GoogleTest's
// environment variables. GoogleTest picks the share's tests before it sets up the environments;
// after that the variables would only reach the program's children, among them this program
// started again to run one test alone (a separate run, a run's host), which would count its one
// test as another share's and run nothing. So they leave the environment here.

#include <stdlib.h>

#include <gtest/gtest.h>

namespace sorvex::testing {
namespace {

class ShardEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
  }
};

[[maybe_unused]] ::testing::Environment* const kShardEnvironment =
    ::testing::AddGlobalTestEnvironment(new ShardEnvironment);

}  // namespace
}  // namespace sorvex::testing
