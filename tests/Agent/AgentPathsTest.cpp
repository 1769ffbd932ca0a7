#include <gtest/gtest.h>

#include "SorvexCore/Agent/AgentPaths.h"
#include "SorvexCore/Platform/PathResolution.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::ScopedEnv;

TEST(AgentPathsTest, SocketFollowsTheEnvironment) {
  testing::TempDir support;
  ScopedEnv supportDir("SORVEX_SUPPORT_DIR", support.path().string());
  const std::filesystem::path cwd = currentDirectoryPath();
  {
    ScopedEnv socket("SORVEX_MCP_SOCKET", std::nullopt);
    EXPECT_EQ(AgentPaths::socketURL(), support.path() / "mcp.sock");
  }
  {
    ScopedEnv socket("SORVEX_MCP_SOCKET", "");
    EXPECT_EQ(AgentPaths::socketURL(), support.path() / "mcp.sock");
  }
  {
    ScopedEnv socket("SORVEX_MCP_SOCKET", "/run/x/agent.sock");
    EXPECT_EQ(AgentPaths::socketURL(), "/run/x/agent.sock");
  }
  {
    // Used as given: no "~" expansion, no trimming, relative to the current folder.
    ScopedEnv socket("SORVEX_MCP_SOCKET", "~/a.sock");
    EXPECT_EQ(AgentPaths::socketURL(), cwd / "~/a.sock");
  }
  {
    ScopedEnv socket("SORVEX_MCP_SOCKET", " /b.sock");
    EXPECT_EQ(AgentPaths::socketURL(), cwd / " /b.sock");
  }
  EXPECT_EQ(AgentPaths::bundleIdentifier, "com.sorvex.filemanager");
}

}  // namespace
}  // namespace sorvex
