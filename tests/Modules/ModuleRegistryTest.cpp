/*
 * Checks how a ModuleRegistry is built from a list of modules: requirements come before
 * dependents, faulty input is reported as problems and not thrown, and commands and tools are
 * assigned to owners. A table of module lists covers ordering and problem texts; the remaining
 * tests look at duplicates, the cycle error from sorted, and which recorded contributions reach
 * the owner lookups. Entries and problems are first turned into plain strings, so they can be
 * compared with literals.
 */
#include "SorvexCore/Modules/ModuleRegistry.h"

#include <gtest/gtest.h>

#include "Modules/TestModules.h"

namespace sorvex {
namespace {

using testing::module;
using testing::ModuleSpec;
using testing::texts;

std::vector<std::string> order(const ModuleRegistry& registry) {
  std::vector<std::string> ids;
  for (const auto& entry : registry.entries()) ids.push_back(entry.id().rawValue);
  return ids;
}

// One-letter identifiers are invalid (two to forty characters), so they come with that problem.
std::string invalid(const std::string& id) { return "Invalid module id \"" + id + "\" (lowercase letters, digits and dashes)"; }

std::vector<std::string> problems(const ModuleRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& problem : registry.problems()) out.push_back(problem.description());
  return out;
}

TEST(ModuleRegistryTest, RegistrationOrdersValidatesAndReportsProblems) {
  // order lists the registered ids and enabled those effectively on, so a module may be in the
  // first and not the second, as b is when it requires the unknown zz.
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<testing::TestModule>> modules;
    std::vector<std::string> order;
    std::vector<std::string> problems;
    std::vector<std::string> enabled;
  };
  // Cycles are reported first, then invalid ids, then duplicates or unknown requirements. An
  // invalid id is only reported and the module still works; a duplicate is dropped; a requirement
  // named twice is reported twice. In the rows with a cycle the input order stays, and a module
  // that merely leads into the cycle is off too: with x needing a, and a and b needing each other,
  // the path reads x, a, b, a and nothing is enabled.
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}, {}},
      {"requirement first", {module("b", {.requires_ = {"a"}}), module("a")}, {"a", "b"}, {invalid("a"), invalid("b")},
       {"a", "b"}},
      {"input order kept", {module("bb"), module("aa")}, {"bb", "aa"}, {}, {"bb", "aa"}},
      {"unknown requirement",
       {module("b", {.requires_ = {"zz", "a", "zz"}}), module("a")},
       {"a", "b"},
       {invalid("a"), invalid("b"), "b requires unknown module zz", "b requires unknown module zz"},
       {"a"}},
      {"cycle of two", {module("a", {.requires_ = {"b"}}), module("b", {.requires_ = {"a"}})}, {"a", "b"},
       {"Module requirements form a cycle: a \u2192 b \u2192 a", invalid("a"), invalid("b")}, {}},
      {"cycle reached from outside",
       {module("x", {.requires_ = {"a"}}), module("a", {.requires_ = {"b"}}), module("b", {.requires_ = {"a"}})},
       {"x", "a", "b"},
       {"Module requirements form a cycle: x \u2192 a \u2192 b \u2192 a", invalid("x"), invalid("a"), invalid("b")},
       {}},
      {"requires itself", {module("a", {.requires_ = {"a"}})}, {"a"}, {"Module requirements form a cycle: a \u2192 a", invalid("a")}, {}},
      {"invalid id registers", {module("Files")}, {"Files"},
       {"Invalid module id \"Files\" (lowercase letters, digits and dashes)"}, {"Files"}},
      {"duplicate", {module("files"), module("files")}, {"files"}, {"Duplicate module id \"files\""}, {"files"}},
      {"invalid twice",
       {module("Bad"), module("Bad")},
       {"Bad"},
       {"Invalid module id \"Bad\" (lowercase letters, digits and dashes)",
        "Invalid module id \"Bad\" (lowercase letters, digits and dashes)", "Duplicate module id \"Bad\""},
       {"Bad"}},
      {"all kinds in order",
       {module("x", {.requires_ = {"a"}}), module("a", {.requires_ = {"x"}}), module("Up"), module("up-2", {.requires_ = {"q"}})},
       {"x", "a", "Up", "up-2"},
       {"Module requirements form a cycle: x \u2192 a \u2192 x", invalid("x"), invalid("a"), invalid("Up"),
        "up-2 requires unknown module q"},
       {"Up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ModuleRegistry::Module> modules(c.modules.begin(), c.modules.end());
    auto registry = ModuleRegistry::make(modules);
    EXPECT_EQ(order(*registry), c.order);
    EXPECT_EQ(problems(*registry), c.problems);
    EXPECT_EQ(texts(registry->enabledIDs()), c.enabled);
    // index must be the entry's own position in entries(), also after sorting and dropped
    // duplicates.
    for (const auto& entry : registry->entries()) EXPECT_EQ(registry->entries()[entry.index].id(), entry.id());
  }
}

TEST(ModuleRegistryTest, ADuplicateIsNeverRegistered) {
  auto first = module("files");
  auto second = module("files");
  auto registry = ModuleRegistry::make({first, second});
  // The first of two equal ids wins, and the other is discarded without its registration code
  // being run, so it can leave no contributions behind.
  EXPECT_EQ(first->registerCalls, 1);
  EXPECT_EQ(second->registerCalls, 0);
  EXPECT_EQ(registry->entry("files")->module, first);
}

TEST(ModuleRegistryTest, SortedThrowsTheFirstCycle) {
  // The cycle comes back as an error whose path ends where it began. error() may only be read when
  // there is no value, hence the assertion first.
  auto sorted = ModuleRegistry::sorted({module("a", {.requires_ = {"b"}}), module("b", {.requires_ = {"a"}})});
  ASSERT_FALSE(sorted.has_value());
  EXPECT_EQ(sorted.error(), ModuleGraphError::cycle({"a", "b", "a"}));
  auto fine = ModuleRegistry::sorted({module("c", {.requires_ = {"b"}}), module("b", {.requires_ = {"a"}}), module("a")});
  ASSERT_TRUE(fine.has_value());
  std::vector<std::string> ids;
  for (const auto& m : *fine) ids.push_back(m->manifest().id.rawValue);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ModuleRegistryTest, RecordsAfterRegisterStayOutOfTheOwnerTables) {
  auto late = module("late", {}, [](ModuleContext& context) {
    context.command("late.early", "Early", "Early", "Test", {}, true);
    context.mcpTool(MCPTool("early_tool", "T", "d", nlohmann::json::object(), false, false, true, false));
  });
  auto registry = ModuleRegistry::make({late});
  // late keeps its context after registration and goes on recording. The owner tables were filled
  // while the registry was made, so these two stay unknown to the lookups, though the
  // contributions list grows to two commands.
  late->kept->command("late.after", "After", "After", "Test", {}, true);
  late->kept->mcpTool(MCPTool("after_tool", "T", "d", nlohmann::json::object(), false, false, true, false));

  EXPECT_EQ(registry->owner("late.early"), ModuleID("late"));
  EXPECT_TRUE(registry->isMutating("late.early"));
  EXPECT_FALSE(registry->owner("late.after").has_value());
  EXPECT_FALSE(registry->isMutating("late.after"));
  EXPECT_TRUE(registry->mcpTool("early_tool").has_value());
  EXPECT_FALSE(registry->mcpTool("after_tool").has_value());
  // The contributions themselves do see the later records.
  EXPECT_EQ(registry->entry("late")->contributions->commands.size(), 2u);
}

TEST(ModuleRegistryTest, OwnersOfCommandsAndToolsAreTheLaterModule) {
  // The inner closure captures by copy, as it runs when the module registers, after the parameters
  // of this call are gone.
  auto record = [](const std::string& tool, bool mutating) {
    return [=](ModuleContext& context) {
      context.command("x.run", "Run", "Run", "Test", {}, mutating);
      context.mcpTool(MCPTool(tool, "T", "d", nlohmann::json::object(), false, false, true, false));
    };
  };
  auto registry = ModuleRegistry::make({module("a", {}, record("shared", true)), module("b", {}, record("shared", false))});
  EXPECT_EQ(registry->owner("x.run"), ModuleID("b"));
  EXPECT_TRUE(registry->isMutating("x.run"));  // a later plain record does not clear it
  EXPECT_EQ(registry->mcpTool("shared")->module, ModuleID("b"));
  EXPECT_EQ(registry->mutatingCommands(), (std::set<std::string, std::less<>>{"x.run"}));
  EXPECT_EQ(registry->displayName("a"), "Module a");
  // An id without a module falls back to the id itself.
  EXPECT_EQ(registry->displayName("nobody"), "nobody");
}

}  // namespace
}  // namespace sorvex
