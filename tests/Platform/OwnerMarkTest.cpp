#include "SorvexCore/Platform/ChildWatch.h"
#include "SorvexCore/Platform/OwnerMark.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Support/MarkedProcess.h"
#include "Support/SeparateRun.h"

namespace sorvex {
namespace {

using Liveness = OwnerMark::Liveness;

TEST(OwnerMark, ThisProcessReadsBackAndIsAlive) {
  const OwnerMark self = OwnerMark::current();
  EXPECT_EQ(self.pid, static_cast<std::uint64_t>(::getpid()));
  EXPECT_NE(self.started, 0u);
  EXPECT_EQ(OwnerMark::parse(self.text()), self);
  EXPECT_EQ(self.liveness(), Liveness::alive);
}

TEST(OwnerMark, OnlyItsOwnSpellingIsAMark) {
  EXPECT_EQ(OwnerMark::parse("a-b-c-d-e").value().text(), "a-b-c-d-e");
  EXPECT_EQ(OwnerMark::parse("ffffffffffffffff-0-1-2-3").value().machine, 0xffffffffffffffffu);
  for (const char* text : {"", "backup", "1-2-3-4", "1-2-3-4-5-6", "01-2-3-4-5", "A-2-3-4-5", "1-2--4-5",
                           "1-2-3-4-5-", "-1-2-3-4-5", "1ffffffffffffffff-2-3-4-5", "1-2-3-4-5x", "1 -2-3-4-5"}) {
    EXPECT_FALSE(OwnerMark::parse(text)) << text;
  }
}

// Another process is alive while it runs, and dead from the moment it ends, before its parent
// has waited for it, and after.
TEST(OwnerMark, AnotherProcessIsAliveUntilItEnds) {
  testing::MarkedProcess other;
  ASSERT_FALSE(other.mark().empty());
  const OwnerMark mark = OwnerMark::parse(other.mark()).value();
  EXPECT_EQ(mark.pid, static_cast<std::uint64_t>(other.pid()));
  EXPECT_EQ(mark.liveness(), Liveness::alive);
  ASSERT_EQ(::kill(other.pid(), SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other.pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(mark.liveness(), Liveness::dead);  // a zombie
  other.end();
  EXPECT_EQ(mark.liveness(), Liveness::dead);
}

TEST(OwnerMark, WhatTheMarkCannotTellIsUnknown) {
  const OwnerMark self = OwnerMark::current();
  struct Case {
    const char* label;
    OwnerMark mark;
    Liveness expected;
  };
  auto changed = [&](auto change) {
    OwnerMark mark = self;
    change(mark);
    return mark;
  };
  const Case cases[] = {
      {"an earlier process with this pid", changed([](OwnerMark& m) { ++m.started; }), Liveness::dead},
      {"an earlier boot", changed([](OwnerMark& m) { ++m.boot; }), Liveness::dead},
      {"a pid no process has", changed([](OwnerMark& m) { m.pid = 0x7fffffff; }), Liveness::dead},
      {"another machine", changed([](OwnerMark& m) { ++m.machine; }), Liveness::unknown},
      {"another pid namespace", changed([](OwnerMark& m) { ++m.namespaceId; }), Liveness::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(c.mark.liveness(), c.expected) << c.label;
}

// A fork is what this tests, and its child takes a mark (reads /proc, allocates): it forks in a
// program of its own, where no other thread runs library code that could hold a lock at the fork.
TEST(OwnerMark, AChildTakesItsOwnMark) {
  if (!testing::inSeparateRun()) {
    EXPECT_EQ(testing::runSeparately(), testing::SeparateRun::passed) << "failed in a program of its own";
    return;
  }
  const std::string parent = OwnerMark::current().text();
  const pid_t child = ChildWatch::shared().start([] { return ::fork(); });
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool differs = OwnerMark::current().text() != parent &&
                         OwnerMark::current().pid == static_cast<std::uint64_t>(::getpid());
    ::_exit(differs ? 0 : 1);
  }
  const int status = ChildWatch::shared().wait(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace sorvex
