#include "SorvexCore/Integrations/GitRefusal.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/TempDir.h"

namespace sorvex {
namespace {

using Drivers = std::optional<std::vector<std::string>>;

std::string configListing(std::initializer_list<std::string_view> fields) {
  std::string text;
  for (auto field : fields) (text += field) += '\0';
  return text;
}

TEST(GitRefusalTest, FilterDriversToEmpty) {
  const std::vector<std::pair<std::string, Drivers>> table = {
      {"", std::vector<std::string>{}},
      {configListing({"local", "filter.a.clean", "global", "filter.lfs.clean", "worktree", "filter.b.c.process",
                      "local", "filter.a.smudge", "system", "filter.s.clean", "local", "filter.noname"}),
       std::vector<std::string>{"a", "b.c"}},
      // A name that "-c" cannot name is refused; one it need not name is not.
      {configListing({"local", "filter.x=y.clean"}), std::nullopt},
      {configListing({"global", "filter.x=y.clean"}), std::vector<std::string>{}},
      // A promisor remote or a partial clone, in any scope, refuses the run.
      {configListing({"local", "filter.a.clean", "local", "extensions.partialclone"}), std::nullopt},
      {configListing({"global", "remote.origin.promisor"}), std::nullopt},
      {configListing({"worktree", "remote.a.b.promisor", "local", "filter.a.clean"}), std::nullopt},
  };
  for (const auto& [text, drivers] : table) {
    EXPECT_EQ(GitRefusal::filterDriversToEmpty(text), drivers) << text;
  }
}

// git itself lists, with the pattern, exactly the keys a refusal asks for, whatever their case.
TEST(GitRefusalTest, ListingPatternAsGitReadsIt) {
  testing::TempDir dir;
  const auto config = dir.write("config",
                                "[filter \"A.b\"]\n\tClean = x\n[Extensions]\n\tPartialClone = o\n"
                                "[remote \"Or.igin\"]\n\tPromisor = true\n\tpromisorx = 1\n\turl = u\n"
                                "[extensions]\n\tpartialclonefilter = x\n[xfilter \"a\"]\n\tclean = x\n"
                                "[core]\n\tfsmonitor = x\n");
  const auto result = testing::runShell("git config -f '" + config.string() + "' --name-only --get-regexp '" +
                                        GitRefusal::listingPattern() + "'");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "filter.A.b.clean\nextensions.partialclone\nremote.Or.igin.promisor\n");
}

}  // namespace
}  // namespace sorvex
