/*
 * Checks how a tool call turns a path argument into an absolute path and decides whether the agent
 * may see it. The test builds a real folder with a symbolic link into a hidden folder, then asks
 * the call about both spellings. It also checks the texts of the two failure outcomes, which need
 * no call object.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "SorvexCore/Agent/MCPToolCall.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

AgentPanelSnapshot emptyPanel(std::string side, std::string cwd) {
  return AgentPanelSnapshot(std::move(side), std::move(cwd), std::nullopt, false, false, "name", true, std::nullopt,
                            false, {}, std::nullopt, {}, std::nullopt, false, {}, false, std::nullopt, "detailed", 64);
}

TEST(MCPToolCallTest, ResolvesAgainstItsBaseAndSeesThroughLinks) {
  testing::TempDir dir;
  dir.write("secret/plan.txt", "x");
  // The policy below hides "secret" only, so a comparison of path texts would let "door/plan.txt"
  // through. The link has to be followed for the hidden folder to be recognised.
  std::filesystem::create_directory_symlink(dir / "secret", dir / "door");
  AgentAppState state{"left", emptyPanel("left", dir.path().string()), emptyPanel("right", "/"), {}, "T"};
  MCPToolCall call("mod_tool", MCPToolArguments(nlohmann::json{{"path", "door/plan.txt"}}),
                   AgentPolicy(false, {(dir / "secret").string()}, true), state, nullptr, dir.path().string());
  EXPECT_EQ(call.lexicalPath("door/../a"), (dir / "a").string());
  EXPECT_TRUE(call.isHidden(call.lexicalPath("door/plan.txt")));
  EXPECT_TRUE(call.isHidden((dir / "secret").string()));
  EXPECT_FALSE(call.isHidden((dir / "a").string()));

  // The path is quoted as given, leading space included.
  auto refusal = MCPToolCall::hiddenRefusal(" door/x");
  EXPECT_EQ(std::get<MCPToolOutcome::Failure>(refusal.value).text,
            " door/x is in a folder the user has hidden from AI agents; it cannot be listed, read, entered or changed.");
  auto failure = MCPToolCall::failure(ScriptHostError("The user cancelled."));
  EXPECT_EQ(std::get<MCPToolOutcome::Failure>(failure.value).text, "The user cancelled.");
}

}  // namespace
}  // namespace sorvex
