/*
 * Pins down the tool catalogue that agents are shown: its entries and their order, lookup by name,
 * the flags, the input schemas and the set of commands that count as mutating. The full listing is
 * compared with a stored JSON file, and the later tests state single rules directly, so a break in
 * one of them is named more clearly than by a difference in the listing. The schema builders are
 * also called on their own, to show which keys each optional argument adds.
 */
#include <gtest/gtest.h>

#include "SorvexCore/Agent/MCPToolCatalog.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using nlohmann::json;

// Throws on an unknown name, so a renamed tool fails the test that asked for it instead of
// dereferencing a null pointer.
const MCPTool& named(std::string_view name) {
  const MCPTool* tool = MCPToolCatalog::tool(name);
  if (!tool) throw std::runtime_error("no tool " + std::string(name));
  return *tool;
}

TEST(MCPToolCatalogTest, ListsTheGoldenEntries) {
  json golden = json::parse(testing::readFile(testing::sourcePath("tests/Agent/tools-list.json")));
  json listed = json::array();
  for (const auto& tool : MCPToolCatalog::tools()) listed.push_back(tool.json());
  // Must stop the test on a mismatch, because the loop indexes both arrays by the length of the
  // golden one. Entries are compared by position, so changing the order of tools fails too.
  ASSERT_EQ(listed.size(), golden.size());
  for (std::size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(listed[i], golden[i]) << golden[i]["name"];
}

TEST(MCPToolCatalogTest, NamesAndLookup) {
  auto names = MCPToolCatalog::names();
  ASSERT_EQ(names.size(), 27u);
  EXPECT_EQ(names.front(), "get_state");
  EXPECT_EQ(names.back(), "open_help");
  // Compares addresses, not contents: a lookup has to return the catalogue's own element, and the
  // catalogue must not be rebuilt for each call.
  EXPECT_EQ(MCPToolCatalog::tool("get_state"), &MCPToolCatalog::tools().front());
  const MCPTool& state = named("get_state");
  EXPECT_TRUE(state.readOnly);
  EXPECT_FALSE(state.mutating || state.destructive || state.openWorld);
  // Names match exactly; neither letter case nor a trailing space is forgiven.
  EXPECT_EQ(MCPToolCatalog::tool("GET_STATE"), nullptr);
  EXPECT_EQ(MCPToolCatalog::tool("get_state "), nullptr);
  EXPECT_EQ(MCPToolCatalog::tool("test_simple_text"), nullptr);
}

TEST(MCPToolCatalogTest, MutatingToolsAreTheSevenThatChangeFiles) {
  std::vector<std::string> mutating;
  for (const auto& tool : MCPToolCatalog::tools()) {
    if (tool.mutating) mutating.push_back(tool.name);
  }
  // The order matters here as well, since the names were collected in catalogue order. A new tool
  // that changes files has to be added at its place in this list.
  EXPECT_EQ(mutating, (std::vector<std::string>{"copy_files", "move_files", "trash_files", "rename_file",
                                                "create_directory", "pack_files", "run_shell"}));
  json shell = named("run_shell").json()["annotations"];
  EXPECT_EQ(shell, (json{{"title", "Run a shell command"},
                         {"readOnlyHint", false},
                         {"destructiveHint", true},
                         {"idempotentHint", false},
                         {"openWorldHint", true}}));
  json read = named("read_text").json()["annotations"];
  EXPECT_EQ(read["readOnlyHint"], true);
  EXPECT_EQ(read["idempotentHint"], true);
}

TEST(MCPToolCatalogTest, SchemasCarryOnlyTheGivenConstraints) {
  for (const char* name : {"list_themes", "screenshot"}) {
    json schema = named(name).inputSchema();
    // Equality on the whole object also proves that no "required" key is written when nothing is
    // required, and that an empty property set is an object, not null.
    EXPECT_EQ(schema, (json{{"type", "object"}, {"properties", json::object()}}));
    EXPECT_TRUE(schema["properties"].is_object());
  }
  EXPECT_EQ(MCPToolCatalog::object(json::object(), {}), (json{{"type", "object"}, {"properties", json::object()}}));
  // Marking accepts an empty list of paths, while the tools in the loop below need at least one
  // path to act on.
  EXPECT_EQ(named("mark_files").inputSchema()["properties"]["paths"]["minItems"], 0);
  for (const char* name : {"copy_files", "move_files", "trash_files", "pack_files", "share_files"}) {
    EXPECT_EQ(named(name).inputSchema()["properties"]["paths"]["minItems"], 1) << name;
  }
  json offset = named("read_text").inputSchema()["properties"]["offset"];
  EXPECT_EQ(offset["minimum"], 0);
  EXPECT_EQ(offset["default"], 0);
  // A limit that was not given must leave its key out altogether, not appear as null.
  EXPECT_FALSE(offset.contains("maximum"));
  json perFile = named("search_files").inputSchema()["properties"]["max_bytes_per_file"];
  EXPECT_EQ(perFile["default"], 52428800);
  EXPECT_FALSE(perFile.contains("maximum"));
  json timeout = named("run_shell").inputSchema()["properties"]["timeout"];
  EXPECT_EQ(timeout["type"], "number");
  // The JSON library treats 30 and 30.0 as equal, so neither a value check nor the golden
  // comparison would notice a change from floating to integer. Only these type checks do, and the
  // type decides whether the number is written with a fraction.
  EXPECT_TRUE(timeout["minimum"].is_number_float());
  EXPECT_TRUE(timeout["maximum"].is_number_float());
  EXPECT_TRUE(timeout["default"].is_number_float());
  EXPECT_EQ(timeout["default"].get<double>(), 30.0);
  EXPECT_TRUE(named("get_state").inputSchema()["properties"]["max_entries"]["maximum"].is_number_integer());
  for (const auto& tool : MCPToolCatalog::tools()) EXPECT_FALSE(tool.inputSchema().contains("additionalProperties"));
}

TEST(MCPToolCatalogTest, Builders) {
  EXPECT_EQ(MCPToolCatalog::string("d", std::nullopt, std::nullopt), (json{{"type", "string"}, {"description", "d"}}));
  EXPECT_EQ(MCPToolCatalog::strings("d", 0),
            (json{{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 0}, {"description", "d"}}));
  // The three optionals are independent: only the middle one is given, so "maximum" appears
  // without "minimum" or "default".
  EXPECT_EQ(MCPToolCatalog::integer("d", std::nullopt, 5, std::nullopt),
            (json{{"type", "integer"}, {"description", "d"}, {"maximum", 5}}));
  EXPECT_EQ(MCPToolCatalog::boolean("d", false), (json{{"type", "boolean"}, {"description", "d"}, {"default", false}}));
  EXPECT_EQ(MCPToolCatalog::object(json{{"a", MCPToolCatalog::boolean("d", std::nullopt)}}, {"a"})["required"],
            json::array({"a"}));
  EXPECT_EQ(MCPToolCatalog::side()["enum"], json::array({"active", "other", "left", "right"}));
  EXPECT_EQ(MCPToolCatalog::side()["default"], "active");
}

TEST(MCPToolCatalogTest, MutatingCommands) {
  const auto& commands = MCPToolCatalog::mutatingCommands();
  EXPECT_EQ(commands.size(), 16u);
  EXPECT_TRUE(commands.contains("edit.paste"));
  EXPECT_TRUE(commands.contains("app.userMenu"));
  // Commands that navigate, mark or change the view must stay out of the set, and the prefix check
  // catches one added by mistake even if the count above is adjusted to match.
  for (const auto& id : commands) {
    EXPECT_FALSE(id.starts_with("navigation.") || id.starts_with("marking.") || id.starts_with("view.")) << id;
  }
}

}  // namespace
}  // namespace sorvex
