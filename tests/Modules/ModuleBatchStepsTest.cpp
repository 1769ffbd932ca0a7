/*
 * Checks that the batch steps a module contributes enter and leave the process-wide
 * BatchStepRegistry together with that module. Each test builds a ModuleRegistry, calls
 * registerCore or activate, then toggles, adds or removes modules and compares the step kinds in
 * registry order. Because the step registry is static and outlives a test, the fixture clears the
 * test kinds afterwards, which works only for kinds that start with "modtest.".
 */
#include <gtest/gtest.h>

#include "Modules/TestModules.h"
#include "SorvexCore/Batch/BatchPlan.h"
#include "SorvexCore/Batch/BatchStep.h"
#include "SorvexCore/Batch/BatchStepRegistry.h"
#include "SorvexCore/Batch/BatchStepSpec.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::HostFactoryRecord;
using testing::module;

// The make function returns a null step, so these definitions serve for checks of registration,
// order and title. A test that plans with one must set its own make first.
BatchStepDefinition step(std::string kind, std::string title = "Step") {
  return BatchStepDefinition{.kind = std::move(kind), .title = std::move(title), .help = "", .fields = {},
                             .defaults = {}, .isReversible = true, .needsConfirmation = false,
                             .make = [](const BatchParams&) { return std::unique_ptr<BatchStep>(); }};
}

// A step that passes its items on unchanged.
class PassingStep : public BatchStep {
 public:
  std::string summary() const override { return "passes items on"; }
  // No planned changes, and the input items become the output, so one item in gives one item out.
  BatchStepPlan plan(const std::vector<BatchItem>& items, BatchContext&) const override { return {{}, items, {}}; }
  std::expected<void, BatchStepError> execute(const std::vector<BatchPlannedChange>&, BatchRunner&) const override {
    return {};
  }
};

// Includes the built-in kinds, unlike kinds(), so it can show where module steps stand relative to
// them.
std::vector<std::string> allKinds() {
  std::vector<std::string> out;
  for (const auto& definition : BatchStepRegistry::definitions()) out.push_back(definition.kind);
  return out;
}

// The registered kinds of these tests, in the step registry's order.
std::vector<std::string> kinds() {
  std::vector<std::string> out;
  for (const auto& definition : BatchStepRegistry::definitions()) {
    // A new test step needs this prefix, or it is missed here and also survives TearDown into the
    // next test.
    if (definition.kind.starts_with("modtest.")) out.push_back(definition.kind);
  }
  return out;
}

class ModuleBatchStepsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // kinds() returns its own vector of copied strings, so unregistering inside the loop doesn't
    // disturb the iteration.
    for (const auto& kind : kinds()) BatchStepRegistry::unregister(kind);
  }

  // One module with two steps shows that recording order is kept, and one that starts disabled
  // shows that its step waits until it is enabled.
  std::shared_ptr<ModuleRegistry> registry = ModuleRegistry::make({
      module("on", {}, [](ModuleContext& c) {
        c.batchStep(step("modtest.first"));
        c.batchStep(step("modtest.second"));
      }),
      module("off", {.defaultEnabled = false}, [](ModuleContext& c) { c.batchStep(step("modtest.off")); }),
  });
};

TEST_F(ModuleBatchStepsTest, RegisteredForEnabledModulesAndWithdrawnWhenTheyGoOff) {
  EXPECT_TRUE(kinds().empty());  // building the registry registers nothing
  registry->registerCore(std::make_shared<CommandRegistry>());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"modtest.first", "modtest.second"}));

  registry->setEnabled("off", true);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"modtest.first", "modtest.second", "modtest.off"}));
  registry->setEnabled("on", false);
  EXPECT_EQ(kinds(), std::vector<std::string>{"modtest.off"});
  registry->setEnabled("on", true);
  // Enabling again appends instead of restoring the old place, so the two steps of "on" now follow
  // modtest.off.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"modtest.off", "modtest.first", "modtest.second"}));
}

TEST_F(ModuleBatchStepsTest, TheBuiltInStepsStandAheadOfTheModulesSteps) {
  registry->registerCore(std::make_shared<CommandRegistry>());
  auto all = allKinds();
  // Eight built-in kinds plus the two from "on" make ten. The assertion also keeps begin() + 8
  // within the vector.
  ASSERT_GE(all.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 8),
            (std::vector<std::string>{"rename", "sortIntoFolders", "copyMove", "attributes", "tags", "checksum",
                                      "flatten", "deleteEmptyFolders"}));
  ASSERT_TRUE(BatchStepRegistry::makeStep(BatchStepSpec("rename")));
}

TEST_F(ModuleBatchStepsTest, AKnownKindIsReplacedInPlace) {
  registry->registerCore(std::make_shared<CommandRegistry>());
  // The registry is already live, so add() takes effect at once. The clash changes the title but
  // keeps modtest.first ahead of modtest.second.
  registry->add({module("again", {}, [](ModuleContext& c) { c.batchStep(step("modtest.first", "Replaced")); })});
  EXPECT_EQ(kinds(), (std::vector<std::string>{"modtest.first", "modtest.second"}));
  EXPECT_EQ(BatchStepRegistry::definition("modtest.first")->title, "Replaced");
}

TEST_F(ModuleBatchStepsTest, AddedAndRemovedModulesBringAndTakeTheirSteps) {
  HostFactoryRecord hosts;
  // Without registerCore the steps of "on" stay out, which is why modtest.late stands alone below.
  registry->activate(hosts.factory());
  registry->add({module("late", {}, [](ModuleContext& c) { c.batchStep(step("modtest.late")); }),
                 module("late-off", {.defaultEnabled = false}, [](ModuleContext& c) { c.batchStep(step("modtest.lateoff")); })});
  EXPECT_EQ(kinds(), std::vector<std::string>{"modtest.late"});
  registry->remove({"late"});
  EXPECT_TRUE(kinds().empty());
}

TEST_F(ModuleBatchStepsTest, AnEnabledModulesKindFollowsTheBuiltInsAndPlansUntilTheModuleGoesOff) {
  auto planner = ModuleRegistry::make({module("planner", {}, [](ModuleContext& c) {
    auto definition = step("modtest.pass", "Pass");
    // Planning needs a real step, so the null-returning make is replaced.
    definition.make = [](const BatchParams&) { return std::make_unique<PassingStep>(); };
    c.batchStep(std::move(definition));
  })});
  planner->registerCore(std::make_shared<CommandRegistry>());
  auto withModule = allKinds();
  ASSERT_FALSE(withModule.empty());
  EXPECT_EQ(withModule.back(), "modtest.pass");
  // Dropping the last kind leaves the list expected once the module is off again.
  auto builtIn = withModule;
  builtIn.pop_back();

  testing::TempDir dir;
  std::vector<BatchItem> items = {BatchItem(dir.write("a.txt", "a"), false)};
  // The pipeline holds just the kind, and the same object is planned before and after the module
  // goes off, so the second plan shows the step being looked up anew.
  BatchPipeline pipeline{{BatchStepSpec("modtest.pass")}};
  BatchPlan plan = pipeline.plan(items, dir.path(), nullptr);
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(plan.steps[0].title, "Pass");
  EXPECT_EQ(plan.steps[0].summary, "passes items on");
  // The streamed operand is evaluated only if the expectation fails, so an empty error is not
  // dereferenced.
  EXPECT_FALSE(plan.steps[0].error.has_value()) << *plan.steps[0].error;
  EXPECT_EQ(plan.output.size(), 1u);

  planner->setEnabled("planner", false);
  EXPECT_EQ(allKinds(), builtIn);
  plan = pipeline.plan(items, dir.path(), nullptr);
  ASSERT_EQ(plan.steps.size(), 1u);
  // With no definition left, the kind stands in for the title and the plan carries an error
  // instead of failing as a whole.
  EXPECT_EQ(plan.steps[0].title, "modtest.pass");
  EXPECT_EQ(plan.steps[0].summary, "");
  EXPECT_EQ(plan.steps[0].error, "Unknown step kind \"modtest.pass\"");
  EXPECT_EQ(plan.stepErrors(), std::vector<std::string>{"modtest.pass: Unknown step kind \"modtest.pass\""});
}

}  // namespace
}  // namespace sorvex
