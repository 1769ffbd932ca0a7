/*
 * Checks the texts that describe a system, first from fixed inputs and then from the machine
 * running the tests. The description functions take all they need as arguments, so macOS versions
 * can be checked on Linux. The last two tests do read the host and expect Linux on x86_64.
 */
#include "SorvexCore/Help/SystemInfo.h"

#include <gtest/gtest.h>

namespace sorvex {
namespace {

TEST(SystemInfoTest, Descriptions) {
  EXPECT_EQ(SystemInfo::macOSDescription({15, 1, 0}, "Version 15.1 (Build 24B83)"), "macOS Sequoia 15.1 (24B83)");
  // Version 13 has no marketing name, so only the number is printed. A patch number of 0 is left
  // out, as in 15.1.
  EXPECT_EQ(SystemInfo::macOSDescription({13, 6, 1}, "Version 13.6.1 (Build 22G313)"), "macOS 13.6.1 (22G313)");
  EXPECT_EQ(SystemInfo::macOSDescription({26, 0, 0}, ""), "macOS Tahoe 26.0");
  EXPECT_EQ(SystemInfo::macOSDescription({14, 6, 1}, "Version 14.6.1"), "macOS Sonoma 14.6.1");
  EXPECT_EQ(SystemInfo::macOSDescription({14, 0, 0}, "Build  24B83"), "macOS Sonoma 14.0");
  EXPECT_EQ(SystemInfo::marketingName(13), std::nullopt);
  // Units are decimal: 17179869184 / 10^9 is 17.18.
  EXPECT_EQ(SystemInfo::memoryDescription(17179869184ULL), "17.18 GB");
  EXPECT_EQ(SystemInfo::memoryDescription(8000000000ULL), "8 GB");
  EXPECT_EQ(SystemInfo::memoryDescription(512000000ULL), "512 MB");
  // The amount is capped at the largest signed 64-bit value, about half of UINT64_MAX.
  EXPECT_EQ(SystemInfo::memoryDescription(UINT64_MAX), "9223372036.85 GB");
  EXPECT_EQ(SystemInfo::architectureDescription("", false), "unknown");
  EXPECT_EQ(SystemInfo::architectureDescription("x86_64", true), "x86_64 (Rosetta)");
  EXPECT_EQ(SystemInfo::architectureDescription("aarch64", false), "aarch64");
}

TEST(SystemInfoTest, KernelSettings) {
  EXPECT_EQ(SystemInfo::sysctlString("kernel.ostype"), "Linux");
  // Only dotted names of an existing setting give a value; slashes, empty parts and "kernel",
  // which is a group, do not.
  for (const char* name : {"", "kernel.nothing-here", "kernel", "../../etc/passwd", "kernel..ostype", ".kernel.ostype",
                           "kernel/ostype"}) {
    EXPECT_EQ(SystemInfo::sysctlString(name), std::nullopt) << name;
  }
}

TEST(SystemInfoTest, CurrentMachine) {
  const SystemInfo info = SystemInfo::current();
  EXPECT_FALSE(info.macOS.empty());
  EXPECT_NE(info.macOS.find(", Linux "), std::string::npos);
  EXPECT_FALSE(info.mac.empty());
  EXPECT_TRUE(info.memory.ends_with(" GB") || info.memory.ends_with(" MB"));
  EXPECT_EQ(info.architecture, "x86_64");
  EXPECT_FALSE(SystemInfo::isTranslated());
}

}  // namespace
}  // namespace sorvex
