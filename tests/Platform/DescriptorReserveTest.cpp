#include "SorvexCore/Platform/DescriptorReserve.h"

#include <gtest/gtest.h>

namespace sorvex {
namespace {

// What the process may still open is counted without opening anything: holding descriptors
// lowers the count by as many, and giving them back raises it again.
TEST(DescriptorReserveTest, CountsWhatTheProcessMayStillOpen) {
  auto before = DescriptorReserve::available();
  if (!before) GTEST_SKIP() << "the descriptor limit is too high to count";
  ASSERT_GT(*before, 8u);
  DescriptorReserve reserve(5);
  ASSERT_TRUE(reserve.isFull());
  EXPECT_EQ(DescriptorReserve::available(), *before - 5);
  reserve.release();
  EXPECT_EQ(DescriptorReserve::available(), *before);
}

}  // namespace
}  // namespace sorvex
