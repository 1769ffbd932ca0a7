/*
 * Checks the texts that tell an agent how to work with Sorvex: the instructions, which depend on
 * the agent policy, and the prompts, which are looked up by name and filled in from JSON
 * arguments. Instructions are compared with those of a policy that restricts nothing, and prompts
 * by the parts of their text that the arguments change.
 */
#include <gtest/gtest.h>

#include "SorvexCore/Agent/MCPGuidance.h"

namespace sorvex {
namespace {

using nlohmann::json;

TEST(MCPGuidanceTest, BaseTextThenReadOnlyThenHiddenFolders) {
  std::string base = MCPGuidance::instructions(AgentPolicy(false, {}, true));
  EXPECT_TRUE(base.starts_with("Sorvex is a two-panel file manager for Linux"));
  EXPECT_TRUE(base.ends_with("screenshot shows you the window as the user sees it."));
  EXPECT_EQ(base.find("macOS"), std::string::npos);
  // Sections are appended to the unchanged base text, read-only mode first, each after a blank
  // line. The hidden folders are counted but not named: "/a" appears only as "1 folder".
  std::string both = MCPGuidance::instructions(AgentPolicy(true, {"/a"}, true));
  EXPECT_EQ(both, base +
                      "\n\nREAD-ONLY MODE is on: the user allows you to look but not to change anything. Copying, "
                      "moving, trashing, renaming, creating folders, packing and run_shell are refused. Do not try to "
                      "work around this.\n\nHIDDEN FOLDERS: the user has hidden 1 folder from AI agents. Their "
                      "contents never appear in listings or search results, and any request that reads, enters or "
                      "changes them is refused. Respect this and do not try to reach them another way (for example "
                      "through run_shell).");
  std::string two = MCPGuidance::instructions(AgentPolicy(false, {"/a", "/b"}, true));
  EXPECT_NE(two.find("\n\nHIDDEN FOLDERS: the user has hidden 2 folders from AI agents."), std::string::npos);
  EXPECT_EQ(two.find("READ-ONLY"), std::string::npos);
}

TEST(MCPGuidanceTest, Prompts) {
  // Returns the text of a prompt's single user message and checks the message's form on the way.
  // An unknown name gives "(none)", so a comparison fails instead of an empty answer being read.
  auto text = [](std::string_view name, const json& arguments) {
    auto answer = MCPGuidance::prompt(name, arguments);
    if (!answer) return std::string("(none)");
    EXPECT_EQ((*answer)["messages"].size(), 1u);
    EXPECT_EQ((*answer)["messages"][0]["role"], "user");
    EXPECT_EQ((*answer)["messages"][0]["content"]["type"], "text");
    return (*answer)["messages"][0]["content"]["text"].get<std::string>();
  };
  EXPECT_TRUE(text("summarize_folder", {{"path", "~/Downloads"}}).starts_with("Summarize the folder ~/Downloads for me."));
  // A path of spaces and tabs only counts as not given, so the text falls back to the active
  // panel.
  EXPECT_TRUE(text("summarize_folder", {{"path", " \t "}})
                  .starts_with("Summarize the folder open in Sorvex's active panel for me."));
  // Blanks around a given value are kept; line breaks count as content.
  EXPECT_TRUE(text("find_large_files", {{"path", " /x "}}).starts_with("Find the largest files under  /x . Use"));
  EXPECT_TRUE(text("find_large_files", {{"path", "\n"}}).starts_with("Find the largest files under \n. Use"));
  EXPECT_TRUE(text("find_large_files", json::object()).starts_with("Find the largest files under the active panel's directory. Use"));
  // A blank goal and one that is not a string both give the default goal. The match runs on into
  // step 1, so nothing may stand between them.
  for (const json& goal : {json("   "), json(5)}) {
    EXPECT_NE(text("organize_folder", {{"goal", goal}}).find("Goal: a clear, tidy structure that makes the files easy to find.\n\n1. Call get_state"),
              std::string::npos);
  }
  EXPECT_TRUE(text("organize_folder", {{"goal", "by year"}}).ends_with("use notify to tell me you are done."));
  // Prompt names are case-sensitive.
  EXPECT_EQ(text("Organize_Folder", json::object()), "(none)");
  auto answer = MCPGuidance::prompt("summarize_folder", json::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["description"], "Summarize a folder");
}

}  // namespace
}  // namespace sorvex
