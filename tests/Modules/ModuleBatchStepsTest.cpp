#include <gtest/gtest.h>

#include "Modules/TestModules.h"
#include "SorvexCore/Batch/BatchStepRegistry.h"

namespace sorvex {
namespace {

using testing::HostFactoryRecord;
using testing::module;

BatchStepDefinition step(std::string kind, std::string title = "Step") {
  return BatchStepDefinition{.kind = std::move(kind), .title = std::move(title), .help = "", .fields = {},
                             .defaults = {}, .isReversible = true, .needsConfirmation = false,
                             .make = [](const BatchParams&) { return std::unique_ptr<BatchStep>(); }};
}

// The registered kinds of these tests, in the step registry's order.
std::vector<std::string> kinds() {
  std::vector<std::string> out;
  for (const auto& definition : BatchStepRegistry::definitions()) {
    if (definition.kind.starts_with("modtest.")) out.push_back(definition.kind);
  }
  return out;
}

class ModuleBatchStepsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& kind : kinds()) BatchStepRegistry::unregister(kind);
  }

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
  EXPECT_EQ(kinds(), (std::vector<std::string>{"modtest.off", "modtest.first", "modtest.second"}));
}

TEST_F(ModuleBatchStepsTest, AKnownKindIsReplacedInPlace) {
  registry->registerCore(std::make_shared<CommandRegistry>());
  registry->add({module("again", {}, [](ModuleContext& c) { c.batchStep(step("modtest.first", "Replaced")); })});
  EXPECT_EQ(kinds(), (std::vector<std::string>{"modtest.first", "modtest.second"}));
  EXPECT_EQ(BatchStepRegistry::definition("modtest.first")->title, "Replaced");
}

TEST_F(ModuleBatchStepsTest, AddedAndRemovedModulesBringAndTakeTheirSteps) {
  HostFactoryRecord hosts;
  registry->activate(hosts.factory());
  registry->add({module("late", {}, [](ModuleContext& c) { c.batchStep(step("modtest.late")); }),
                 module("late-off", {.defaultEnabled = false}, [](ModuleContext& c) { c.batchStep(step("modtest.lateoff")); })});
  EXPECT_EQ(kinds(), std::vector<std::string>{"modtest.late"});
  registry->remove({"late"});
  EXPECT_TRUE(kinds().empty());
}

}  // namespace
}  // namespace sorvex
