/*
 * Tests how one tool description becomes the JSON sent to agents, for a tool with a fixed
 * description and schema and for one that produces them through a callback. The callback case
 * counts its calls, which shows when the content is made anew.
 */
#include <gtest/gtest.h>

#include "SorvexCore/Agent/MCPTool.h"

namespace sorvex {
namespace {

using nlohmann::json;

TEST(MCPToolTest, JSONSendsTheFlagsAsHintsButNotMutating) {
  // Comparing the whole object shows that the mutating flag is not sent: any extra key would fail
  // the test.
  MCPTool changing("t", "T", "d", json{{"type", "object"}}, /*mutating*/ true, false, false, false);
  EXPECT_EQ(changing.json(), (json{{"name", "t"},
                                   {"title", "T"},
                                   {"description", "d"},
                                   {"inputSchema", {{"type", "object"}}},
                                   {"annotations",
                                    {{"title", "T"},
                                     {"readOnlyHint", false},
                                     {"destructiveHint", false},
                                     {"idempotentHint", false},
                                     {"openWorldHint", false}}}}));
  MCPTool reading("r", "R", "d", json::object(), false, false, /*readOnly*/ true, true);
  EXPECT_EQ(reading.json()["annotations"]["readOnlyHint"], true);
  // No constructor argument sets this hint; it follows the read-only flag, as the false value in
  // the first tool shows.
  EXPECT_EQ(reading.json()["annotations"]["idempotentHint"], true);
  EXPECT_EQ(reading.json()["annotations"]["openWorldHint"], true);
}

TEST(MCPToolTest, ContentCallbackDescribesTheToolAfresh) {
  int generation = 0;
  MCPTool tool("live", "Live", false, false, true, false, [&generation] {
    ++generation;
    return MCPTool::Content{"state " + std::to_string(generation), json{{"n", generation}}};
  });
  EXPECT_EQ(tool.fixedDescription, "");
  EXPECT_EQ(tool.fixedSchema, json::object());
  json first = tool.json();
  EXPECT_EQ(first["description"], "state 1");
  EXPECT_EQ(first["inputSchema"], json({{"n", 1}}));  // both halves from one call
  // Each accessor runs the callback again, so the counter goes from 1 to 2 here and to 3 on the
  // next line. These checks depend on their order.
  EXPECT_EQ(tool.description(), "state 2");
  EXPECT_EQ(tool.inputSchema(), json({{"n", 3}}));
}

}  // namespace
}  // namespace sorvex
