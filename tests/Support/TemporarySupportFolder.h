#pragma once

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex::testing {

// A test program whose code writes to the support folder (batch renames keep their journals
// there) gets a temporary one, unless the environment names one already (as a child inherits).
class TemporarySupportFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("SORVEX_SUPPORT_DIR")) return;
    folder_.emplace();
    variable_.emplace("SORVEX_SUPPORT_DIR", folder_->path().string());
  }
  void TearDown() override {
    variable_.reset();
    folder_.reset();
  }

 private:
  std::optional<TempDir> folder_;
  std::optional<ScopedEnv> variable_;
};

}  // namespace sorvex::testing
