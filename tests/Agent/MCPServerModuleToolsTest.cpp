/*
 * Checks how the server lists and runs tools that come from modules rather than its own set. The
 * fixture gives the server a registry held in memory, sends it JSON-RPC lines and compares the
 * replies with what the handlers, the host and the activity log recorded. One handler answers
 * before it returns, one keeps its completion until the test calls it, and one entry has no
 * handler. The tests change the registry, the policy or the panel state between calls to show
 * which check answers first.
 */
#include <gtest/gtest.h>

#include <map>

#include "SorvexCore/Agent/AgentActivityLog.h"
#include "SorvexCore/Agent/MCPModuleTools.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "Support/TempDir.h"
#include "Support/TestAgentHost.h"

namespace sorvex {
namespace {

using nlohmann::json;

// A registry of test modules: each tool belongs to one module, enabled or not.
class TestModules : public MCPModuleTools {
 public:
  struct Entry {
    std::string module;
    MCPTool tool;
    Handler handler;
  };
  std::vector<Entry> entries;
  // Holds module names, not tool names, so one insert turns off whatever tools that module owns.
  std::set<std::string> disabled;

  // Keeps registration order, which the listing test relies on when it looks up tools by index.
  std::vector<MCPTool> enabledMCPTools() const override {
    std::vector<MCPTool> tools;
    for (const auto& entry : entries) {
      if (!disabled.contains(entry.module)) tools.push_back(entry.tool);
    }
    return tools;
  }
  // Finds tools of disabled modules too: the server needs the owning module to say that a tool is
  // turned off, where an empty result would make it look unknown.
  std::optional<ModuleTool> mcpTool(std::string_view name) const override {
    for (const auto& entry : entries) {
      if (entry.tool.name == name) return ModuleTool{ModuleID(entry.module), entry.tool};
    }
    return std::nullopt;
  }
  // An empty handler comes back both for an unregistered name and for an entry made without one.
  Handler mcpHandler(std::string_view name) const override {
    for (const auto& entry : entries) {
      if (entry.tool.name == name) return entry.handler;
    }
    return {};
  }
  std::set<std::string, std::less<>> mutatingCommands() const override { return {}; }
  bool isEnabled(const ModuleID& module) const override { return !disabled.contains(module.rawValue); }
  std::string displayName(const ModuleID& module) const override { return "Module " + module.rawValue; }
};

// Of the four flags only `mutating` varies here; it decides whether a read-only policy refuses the
// tool.
MCPTool tool(std::string name, bool mutating) {
  return MCPTool(std::move(name), "T", "d", json{{"type", "object"}, {"properties", json::object()}}, mutating, false,
                 false, false);
}

class MCPServerModuleToolsTest : public ::testing::Test {
 protected:
  // Declared first because `host` is built from its folders; members are made in this order and
  // destroyed in reverse, so the folders outlast the host.
  testing::TempDir dir;
  std::shared_ptr<testing::TestAgentHost> host =
      std::make_shared<testing::TestAgentHost>(dir.mkdir("left"), dir.mkdir("right"), dir / "Trash");
  std::shared_ptr<AgentActivityLog> log = std::make_shared<AgentActivityLog>(50);
  std::shared_ptr<TestModules> modules = std::make_shared<TestModules>();
  MCPServer server{host, log};
  std::shared_ptr<MCPSession> session = std::make_shared<MCPSession>(1, "client 1");
  std::vector<MCPToolCall> calls;
  // The completion of the last `slow_tool` call, kept until a test reports the outcome.
  std::function<void(MCPToolOutcome)> pending;

  void SetUp() override {
    server.modules = modules;
    // Calls `done` before returning, so `send` already has the reply when `handle` returns.
    modules->entries.push_back({"images", tool("resize_images", true), [this](MCPToolCall call, auto done) {
                                  calls.push_back(call);
                                  done(MCPToolOutcome::json(json{{"ok", true}}));
                                }});
    modules->entries.push_back({"slow", tool("slow_tool", false), [this](MCPToolCall call, auto done) {
                                  calls.push_back(call);
                                  pending = std::move(done);
                                }});
    modules->entries.push_back({"bare", tool("no_handler", false), {}});
  }

  // Only for requests answered before `handle` returns: the callback writes to the local `replies`
  // by reference, which a later answer would outlive.
  std::vector<std::string> send(const std::string& line) {
    std::vector<std::string> replies;
    server.handle(line, session, [&](std::optional<std::string> bytes) { replies.push_back(bytes.value_or("(none)")); });
    return replies;
  }
  std::string callText(const std::string& name, const json& arguments) {
    auto replies = send(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                             {"params", {{"name", name}, {"arguments", arguments}}}}.dump());
    EXPECT_EQ(replies.size(), 1u);
    return json::parse(replies.at(0))["result"]["content"][0]["text"];
  }
};

TEST_F(MCPServerModuleToolsTest, ListedAfterTheBuiltInToolsWhileEnabled) {
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& t : server.listedTools()) out.push_back(t.name);
    return out;
  };
  // 27 built-in tools plus the three from SetUp make 30, so index 27 is the first module tool.
  // Turning off "images" leaves 29 and moves `slow_tool` up to that index.
  EXPECT_EQ(names().size(), 30u);
  EXPECT_EQ(names()[27], "resize_images");
  modules->disabled.insert("images");
  EXPECT_EQ(names().size(), 29u);
  EXPECT_EQ(names()[27], "slow_tool");

  int generation = 0;
  // This tool's description comes from a function instead of a fixed string. It runs again for the
  // second listing, so the counter gives "v1" and then "v2"; a cached description would repeat
  // "v1".
  modules->entries.push_back({"live", MCPTool("live", "Live", false, false, true, false, [&generation] {
                                return MCPTool::Content{"v" + std::to_string(++generation), json::object()};
                              }), {}});
  EXPECT_EQ(server.listedTools().back().json()["description"], "v1");
  EXPECT_EQ(server.listedTools().back().json()["description"], "v2");
}

TEST_F(MCPServerModuleToolsTest, FrameForModuleTools) {
  // The tool is now both mutating under a read-only policy and owned by a disabled module, so the
  // text returned shows which check comes first.
  server.policyProvider = [] { return AgentPolicy(true, {}, true); };
  modules->disabled.insert("images");
  // The turned-off text comes before the read-only refusal.
  EXPECT_EQ(callText("resize_images", json::object()),
            "resize_images is not available: Module images is turned off in Settings \u203a Features.");
  modules->disabled.clear();
  EXPECT_EQ(callText("resize_images", json::object()), MCPServer::readOnlyRefusal("resize_images"));
  // Both refusals came before the host was asked for its state and before a handler ran.
  EXPECT_TRUE(host->calls.empty());
  EXPECT_TRUE(calls.empty());

  // Each policy value differs from the one before, so the handler's copy shows that the provider
  // was asked again for this call.
  server.policyProvider = [] { return AgentPolicy(false, {"/nowhere/hidden"}, false); };
  host->left.isVirtual = true;
  EXPECT_EQ(callText("resize_images", {{"paths", {"a"}}, {"side", "LEFT"}}), R"({"ok":true})");
  ASSERT_EQ(calls.size(), 1u);
  const MCPToolCall& call = calls[0];
  EXPECT_EQ(call.name, "resize_images");
  // Arguments reach the handler as sent: "LEFT" keeps its capitals and the path "a" is not made
  // absolute.
  EXPECT_EQ(call.arguments.d(), (json{{"paths", {"a"}}, {"side", "LEFT"}}));
  EXPECT_EQ(call.policy.excludedPaths, std::vector<std::string>{"/nowhere/hidden"});
  EXPECT_FALSE(call.policy.confirmsActions);
  EXPECT_EQ(call.state.left.cwd, (dir / "left").string());
  // Fits the "appState 0" below: the snapshot for a module tool asks for no entries, yet still
  // carries the panel's folder.
  EXPECT_TRUE(call.state.left.entries.empty());
  EXPECT_EQ(call.host, host);
  EXPECT_EQ(call.base, homeDirectory().string());  // the active panel shows an archive
  EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});

  // The module is enabled and the tool is listed, but with an empty handler the answer is the one
  // for an unknown name.
  EXPECT_EQ(callText("no_handler", json::object()), "Unknown tool: no_handler");
  // Two refusals, one success and one unknown tool: calls that never reach a handler are logged as
  // well.
  EXPECT_EQ(log->count(), 4u);

  MCPServer hostless(nullptr, log);
  hostless.modules = modules;
  std::string reply;
  hostless.handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow_tool"}})", session,
                  [&](std::optional<std::string> bytes) { reply = bytes.value_or(""); });
  EXPECT_EQ(json::parse(reply)["result"]["content"][0]["text"], "The Sorvex window is not ready yet. Try again in a moment.");
}

TEST_F(MCPServerModuleToolsTest, SlowToolInABatchAnswersOnceInRequestOrder) {
  std::vector<std::optional<std::string>> replies;
  server.handle(R"([{"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"slow_tool"}},)"
                R"({"jsonrpc":"2.0","id":2,"method":"ping"}])",
                session, [&](std::optional<std::string> bytes) { replies.push_back(std::move(bytes)); });
  EXPECT_TRUE(replies.empty());  // the ping waits for the tool
  // Must stop the test here, since calling an empty std::function throws.
  ASSERT_TRUE(pending);
  pending(MCPToolOutcome::json(json{{"done", true}}, "finished"));
  pending(MCPToolOutcome::failure("again"));  // a second report changes nothing
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0]);
  json batch = json::parse(*replies[0]);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["id"], "t");
  EXPECT_EQ(batch[0]["result"]["content"][0]["text"], "finished");
  EXPECT_EQ(batch[1], (json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", json::object()}}));
  // The late failure leaves the log alone too: one entry, still marked as succeeded.
  EXPECT_EQ(log->count(), 1u);
  EXPECT_TRUE(log->entries()[0].ok);
}

}  // namespace
}  // namespace sorvex
