/*
 * Checks that errno values turn into the system's usual wording, both directly and through a
 * SystemError.
 */
#include "SorvexCore/Platform/SystemError.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace sorvex {
namespace {

TEST(SystemError, WordsErrnoAsTheSystemDoes) {
  EXPECT_EQ(systemErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(SystemError::fromErrno(EACCES).message, "Permission denied");
}

}  // namespace
}  // namespace sorvex
