/*
 * Checks the process-wide registry of batch steps through its static calls: registering, looking
 * up, building and withdrawing kinds, and the order in which they are listed. The registry
 * outlives a single test, so tests here register under a prefix of their own, list by that prefix
 * and withdraw what they added. The checks on the built-in kinds need a registry nobody has
 * touched yet, so they run in another process. The last test covers the free functions that read
 * step parameters as numbers, booleans or text.
 */
#include "SorvexCore/Batch/BatchStepRegistry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "SorvexCore/Batch/BatchPlan.h"
#include "SorvexCore/Batch/BatchStepSpec.h"
#include "Support/SeparateRun.h"
#include "Support/TempDir.h"
#include "TestSteps.h"

namespace sorvex {
namespace {

using testing::paramsDefinition;
using testing::ParamsStep;
using testing::registeredKinds;

TEST(BatchStepRegistry, AppendsReplacesInPlaceAndReregisteredKindsGoLast) {
  // The names share the prefix "order.", so the list compared below leaves out built-in kinds and
  // whatever other tests registered.
  BatchStepRegistry::registerDefinition(paramsDefinition("order.a", "A"));
  BatchStepRegistry::registerDefinition(paramsDefinition("order.b", "B"));
  BatchStepRegistry::registerDefinition(paramsDefinition("order.c", "C"));
  EXPECT_EQ(registeredKinds("order."), (std::vector<std::string>{"order.a", "order.b", "order.c"}));

  // A second registration under a known name keeps its slot: "order.a" stays first and only its
  // definition changes.
  BatchStepRegistry::registerDefinition(paramsDefinition("order.a", "A again"));
  EXPECT_EQ(registeredKinds("order."), (std::vector<std::string>{"order.a", "order.b", "order.c"}));
  EXPECT_EQ(BatchStepRegistry::definition("order.a")->title, "A again");

  // Withdrawing gives up the slot, so the registration further down lands behind "order.c".
  // Withdrawing a name that was never registered must leave the list as it is.
  BatchStepRegistry::unregister("order.a");
  BatchStepRegistry::unregister("order.never");
  EXPECT_FALSE(BatchStepRegistry::definition("order.a"));
  // Registers from separate arguments instead of a finished definition. The two flags are given
  // different values, so swapping them would fail the checks on isReversible and
  // needsConfirmation.
  BatchStepRegistry::registerKind("order.a", "A last", "", {}, {}, false, true,
                                  [](const BatchParams& p) { return std::make_unique<ParamsStep>(p); });
  EXPECT_EQ(registeredKinds("order."), (std::vector<std::string>{"order.b", "order.c", "order.a"}));
  auto last = BatchStepRegistry::definition("order.a");
  EXPECT_FALSE(last->isReversible);
  EXPECT_TRUE(last->needsConfirmation);
  for (auto kind : {"order.a", "order.b", "order.c"}) BatchStepRegistry::unregister(kind);
}

// The order counts: the tests compare whole sequences against this list, not just membership.
const std::vector<std::string> kBuiltInKinds{"rename",   "sortIntoFolders", "copyMove", "attributes",
                                             "tags",     "checksum",        "flatten",  "deleteEmptyFolders"};

// A fresh registry, so in a process of its own: whatever comes first, the built-in kinds stand
// first in their order, a kind registered under a built-in's name replaces it in place, and a
// withdrawn built-in kind stays away.
TEST(BatchStepRegistry, OnFirstUseTheBuiltInKindsStandFirstAndComeOnce) {
  // In the ordinary run this only starts the separate process and judges its outcome. The return
  // matters, because the rest would otherwise run against a registry that earlier tests have
  // already used.
  if (!testing::inSeparateRun()) {
    EXPECT_EQ(testing::runSeparately(), testing::SeparateRun::passed) << "the run of its own failed (see its output)";
    return;
  }
  // Both registrations come before any lookup, so registering is itself the first use. "tags" must
  // still appear fifth, between "attributes" and "checksum", with the title given here, while
  // "early.module" follows the eight built-in kinds.
  BatchStepRegistry::registerDefinition(paramsDefinition("tags", "A module's tags"));
  BatchStepRegistry::registerDefinition(paramsDefinition("early.module", "Module"));
  auto expected = kBuiltInKinds;
  expected.push_back("early.module");
  EXPECT_EQ(registeredKinds(""), expected);
  EXPECT_EQ(BatchStepRegistry::definition("tags")->title, "A module's tags");
  EXPECT_EQ(BatchStepRegistry::definition("rename")->title, "Rename");

  // The registration and lookups after this must not bring "flatten" back. Seven built-in kinds
  // remain, followed by "early.module" and "later.module".
  BatchStepRegistry::unregister("flatten");
  BatchStepRegistry::registerDefinition(paramsDefinition("later.module", "Later"));
  EXPECT_FALSE(BatchStepRegistry::definition("flatten"));
  EXPECT_FALSE(BatchStepRegistry::makeStep(BatchStepSpec("flatten")));
  std::erase(expected, "flatten");
  expected.push_back("later.module");
  EXPECT_EQ(registeredKinds(""), expected);
}

// A program that links the core's archive by its file, with none of the library target's link
// options, finds the built-in kinds on its first use of the registry.
TEST(BatchStepRegistry, AProgramLinkedStraightAgainstTheArchiveHasTheBuiltInKinds) {
  // The single quotes keep a path with spaces together as one shell word. The program is expected
  // to print one kind per line in registry order, and its error output is shown if the text
  // differs.
  const auto printed = testing::runShell("'" + testing::binaryPath("step_kinds_printer").string() + "'");
  std::string expected;
  for (const auto& kind : kBuiltInKinds) expected += kind + "\n";
  EXPECT_EQ(printed.out, expected) << printed.err;
  EXPECT_EQ(printed.exitCode, 0);
}

// This program starts no module registry: the built-in steps are there all the same.
TEST(BatchStepRegistry, AProgramWithoutModulesPlansTheBuiltInSteps) {
  testing::TempDir dir;
  const BatchItem item(dir.write("a.txt", "a"), false);
  BatchPipeline pipeline{{BatchStepSpec("sortIntoFolders", {{"by", "extension"}})}};
  const BatchPlan plan = pipeline.plan({item}, dir.path(), nullptr);
  // Asserted rather than expected, since the lines below index the first element.
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(plan.steps[0].title, "Sort into Folders");
  // The message dereferences the error only when the check fails, which is exactly when there is
  // one.
  EXPECT_FALSE(plan.steps[0].error) << *plan.steps[0].error;
  ASSERT_EQ(plan.steps[0].changes.size(), 1u);
  // The extension of "a.txt" names the folder, so the file is planned to go to "txt/a.txt" below
  // the base folder.
  EXPECT_EQ(plan.steps[0].changes[0].result, dir / "txt" / "a.txt");
  EXPECT_TRUE(plan.canRun());
}

// Merging happens key by key: "depth" 5 from the spec beats the default 2, "extra" is kept though
// no default names it, and "by" is filled in from the defaults.
TEST(BatchStepRegistry, MakeStepLaysTheSpecOverTheDefaults) {
  BatchStepRegistry::registerDefinition(paramsDefinition("make.kind", "Make", {{"by", "date"}, {"depth", 2}}));
  BatchStepSpec spec("make.kind", {{"depth", 5}, {"extra", true}});
  spec.params.erase("by");  // a spec made before the default existed
  auto step = BatchStepRegistry::makeStep(spec);
  ASSERT_TRUE(step);
  // The reference points into the step, so it is valid only while the step lives. A step of
  // another type would make the cast throw.
  const auto& params = dynamic_cast<ParamsStep&>(*step).params;
  EXPECT_EQ(params, (BatchParams{{"by", "date"}, {"depth", 5}, {"extra", true}}));
  EXPECT_FALSE(BatchStepRegistry::makeStep(BatchStepSpec("make.unknown")));
  EXPECT_FALSE(BatchStepRegistry::definition("make.unknown"));
  BatchStepRegistry::unregister("make.kind");
}

// Eight threads work on five shared names, so they keep colliding. Every third round withdraws
// instead of registering; as 3 and 5 share no factor, each thread both registers and withdraws
// every name within 15 rounds. Thread 0, for example, registers "race.0" in round 0 and withdraws
// it in round 5.
TEST(BatchStepRegistry, ConcurrentRegistrationNeverDuplicatesAKind) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int round = 0; round < 200; ++round) {
        std::string kind = "race." + std::to_string((t + round) % 5);
        if (round % 3 == 2) {
          BatchStepRegistry::unregister(kind);
        } else {
          BatchStepRegistry::registerDefinition(paramsDefinition(kind, "Race " + std::to_string(t)));
        }
        (void)BatchStepRegistry::definitions();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Which names survive depends on the interleaving, so only lasting rules are checked: no name is
  // listed twice, and each listed name can be looked up. Sorting a copy puts equal names side by
  // side for adjacent_find.
  auto kinds = registeredKinds("race.");
  auto sorted = kinds;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  for (const auto& kind : kinds) {
    EXPECT_TRUE(BatchStepRegistry::definition(kind));
    BatchStepRegistry::unregister(kind);
  }
  EXPECT_TRUE(registeredKinds("race.").empty());
}

TEST(BatchParamReaders, ReadLenientlyAndFallBackOnEverythingElse) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  BatchParams params{{"twelve", 12},     {"twelvePointNine", 12.9}, {"negative", -3.7}, {"padded", " 12\t"},
                     {"yes", "yes"},     {"OFF", "OFF"},            {"true", true},     {"false", false},
                     {"letters", "abc"}, {"null", nullptr},         {"nan", nan},       {"inf", -inf},
                     {"huge", 1e300},    {"hugeText", "1e300"},     {"two", 2},         {"zero", 0},
                     {"half", "2.5"},    {"array", JSONValue::Array{JSONValue(1)}},     {"three", 3},
                     {"threeHalf", 3.5}};
  struct IntCase {
    const char* key;
    std::int64_t expected;
  };
  // The fallback -1 is no entry's real value, so it shows that reading failed. Fractions are cut
  // toward zero: 12.9 gives 12 and -3.7 gives -3, not -4. NaN, infinity and 1e300 have no 64-bit
  // integer value and take the fallback, also when written as text.
  const IntCase ints[] = {{"twelve", 12},  {"twelvePointNine", 12}, {"negative", -3}, {"padded", 12},
                          {"true", 1},     {"letters", -1},         {"null", -1},     {"array", -1},
                          {"missing", -1}, {"nan", -1},             {"inf", -1},      {"huge", -1},
                          {"hugeText", -1}};
  for (const auto& c : ints) EXPECT_EQ(paramInt(params, c.key, -1), c.expected) << c.key;

  EXPECT_EQ(paramDouble(params, "half", 0), 2.5);
  // False counts as the number 0, so the fallback 9 must not appear.
  EXPECT_EQ(paramDouble(params, "false", 9), 0.0);
  EXPECT_EQ(paramDouble(params, "letters", 9), 9.0);

  struct BoolCase {
    const char* key;
    bool fallback;
    bool expected;
  };
  // Where a value is readable, the fallback is its opposite, so merely returning the fallback
  // would fail. "letters" is tried with both fallbacks to show that it decides nothing itself.
  const BoolCase bools[] = {{"yes", false, true}, {"OFF", true, false},    {"two", false, true},
                            {"zero", true, false}, {"letters", true, true}, {"letters", false, false},
                            {"null", true, true},  {"missing", false, false}};
  for (const auto& c : bools) EXPECT_EQ(paramBool(params, c.key, c.fallback), c.expected) << c.key;

  EXPECT_EQ(paramString(params, "true", "d"), "true");
  // Whole numbers become text without a decimal point, while an array has no text form and gives
  // the fallback.
  EXPECT_EQ(paramString(params, "three", "d"), "3");
  EXPECT_EQ(paramString(params, "threeHalf", "d"), "3.5");
  EXPECT_EQ(paramString(params, "array", "d"), "d");
  EXPECT_EQ(paramString(params, "missing", "d"), "d");
  // Only some text is required here; the exact notation for so large a number is left open.
  EXPECT_FALSE(paramString(params, "huge", "d").empty());
}

}  // namespace
}  // namespace sorvex
