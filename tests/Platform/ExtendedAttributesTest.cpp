/*
 * Sets, lists, reads and removes extended attributes on one temporary file, checking that a name
 * outside the user namespace stays out of the listing.
 */
#include "SorvexCore/Platform/ExtendedAttributes.h"

#include <sys/xattr.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "Support/ErrorOf.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::errorOf;
using testing::TempDir;

TEST(ExtendedAttributesTest, OnlyTheUserNamespace) {
  TempDir dir;
  fs::path file = dir.write("file", "x");
  ASSERT_TRUE(setUserAttribute(file, "one", "1").has_value());
  ASSERT_TRUE(setUserAttribute(file, "two", std::string(70, 'v')).has_value());
  // Setting a trusted.* name takes CAP_SYS_ADMIN, so the test stops here without it.
  ASSERT_EQ(::lsetxattr(file.c_str(), "trusted.hidden", "t", 1, 0), 0);
  EXPECT_EQ(userAttributeNames(file).value_or(std::vector<std::string>{}), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(userAttribute(file, "one").value_or(""), "1");
  // The value holds 70 bytes, so a limit of 69 gives an error, not a cut-off value.
  EXPECT_EQ(errorOf(userAttribute(file, "two", 69)), E2BIG);
  EXPECT_EQ(errorOf(userAttribute(file, "missing")), ENODATA);
  ASSERT_TRUE(removeUserAttribute(file, "one").has_value());
  EXPECT_EQ(errorOf(removeUserAttribute(file, "one")), ENODATA);
}

}  // namespace
}  // namespace sorvex
