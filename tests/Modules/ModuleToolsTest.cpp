/*
 * Follows the tools that modules contribute, from the registry up to the JSON-RPC replies of the
 * MCP server. The first tests ask the registry which tool and handler a name leads to; the later
 * ones send messages to a server that uses the registry as its module interface. A handler reports
 * through a callback, which may be called at once, later or twice, and the server has to turn that
 * into one reply. Switching a module off takes its tools out of the listing, while lookup by name
 * still finds them and lets the server explain its refusal.
 */
#include <gtest/gtest.h>

#include "Modules/TestModules.h"
#include "SorvexCore/Agent/AgentActivityLog.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "Support/TempDir.h"
#include "Support/TestAgentHost.h"

namespace sorvex {
namespace {

using nlohmann::json;
using testing::module;

MCPTool tool(std::string name, bool mutating = false) {
  // The flag goes in twice, once as given and once negated, so the two can never contradict each
  // other.
  return MCPTool(std::move(name), "T", "d", json{{"type", "object"}, {"properties", json::object()}}, mutating, false,
                 !mutating, false);
}

std::vector<std::string> names(const std::vector<MCPTool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// A handler that answers with its own name.
MCPModuleTools::Handler answering(std::string text) {
  // The JSON part is empty and the answer comes before the handler returns; the text alone tells
  // the tests which handler ran.
  return [text](MCPToolCall, std::function<void(MCPToolOutcome)> done) { done(MCPToolOutcome::json(json::object(), text)); };
}

// What the handler answers to a call made over a test host.
std::string outcomeOf(const MCPModuleTools::Handler& handler) {
  // Stays in place both when there is no handler and when the handler has not answered by the time
  // it returns.
  std::string text = "(none)";
  if (!handler) return text;
  testing::TempDir dir;
  auto host = std::make_shared<testing::TestAgentHost>(dir.mkdir("left"), dir.mkdir("right"), dir / "Trash");
  // text is captured by reference, so the handler must answer during this call. It must also
  // answer with a JSON outcome, since std::get throws for another kind.
  handler(MCPToolCall("t", MCPToolArguments(json::object()), AgentPolicy(false, {}, false), host->appState(0), host, "/"),
          [&](MCPToolOutcome outcome) { text = std::get<MCPToolOutcome::JSON>(outcome.value).text.value_or(""); });
  return text;
}

std::shared_ptr<ModuleRegistry> toolRegistry() {
  // Sets up two special cases: "shared" is offered by both modules, and "bare" is described
  // without a handler.
  return ModuleRegistry::make({
      module("a", {}, [](ModuleContext& c) {
        c.mcpTool(tool("a_one"), answering("a one"));
        c.mcpTool(tool("shared"), answering("shared by a"));
        c.mcpTool(tool("bare"));
      }),
      module("b", {}, [](ModuleContext& c) {
        c.mcpTool(tool("b_one", true), answering("b one"));
        c.mcpTool(tool("shared"), answering("shared by b"));
      }),
  });
}

TEST(ModuleToolsTest, ListedInRegistryAndRecordingOrderWhileEnabled) {
  auto registry = toolRegistry();
  // The listing does not merge equal names: the three tools of "a" come first, then the two of
  // "b", so "shared" appears twice.
  EXPECT_EQ(names(registry->enabledMCPTools()), (std::vector<std::string>{"a_one", "shared", "bare", "b_one", "shared"}));
  // Lookup by name has to settle on one of them, and the later module wins for the tool as well as
  // for the handler.
  EXPECT_EQ(registry->mcpTool("shared")->module, ModuleID("b"));
  EXPECT_EQ(outcomeOf(registry->mcpHandler("shared")), "shared by b");
  EXPECT_EQ(outcomeOf(registry->mcpHandler("bare")), "(none)");
  EXPECT_FALSE(registry->mcpTool("nothing").has_value());
  EXPECT_EQ(outcomeOf(registry->mcpHandler("nothing")), "(none)");

  registry->setEnabled("a", false);
  EXPECT_EQ(names(registry->enabledMCPTools()), (std::vector<std::string>{"b_one", "shared"}));
  auto found = registry->mcpTool("a_one");  // unlisted, yet found
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->module, ModuleID("a"));
  EXPECT_EQ(found->tool.name, "a_one");
  EXPECT_EQ(outcomeOf(registry->mcpHandler("a_one")), "a one");
}

TEST(ModuleToolsTest, TheApplicationsHandlerWinsAlsoWhileTheModuleIsOff) {
  auto registry = toolRegistry();
  registry->setUIToolHandler("a_one", answering("ui"));
  registry->setUIToolHandler("bare", answering("ui bare"));
  EXPECT_EQ(outcomeOf(registry->mcpHandler("a_one")), "ui");
  // A handler from the application also serves a tool whose module gave none.
  EXPECT_EQ(outcomeOf(registry->mcpHandler("bare")), "ui bare");
  registry->setEnabled("a", false);
  EXPECT_EQ(outcomeOf(registry->mcpHandler("a_one")), "ui");
  // Setting a handler again replaces the earlier one, here while the module is off.
  registry->setUIToolHandler("a_one", answering("ui again"));
  EXPECT_EQ(outcomeOf(registry->mcpHandler("a_one")), "ui again");
  // Handlers from the application are found by name alone, even if no module describes such a
  // tool.
  registry->setUIToolHandler("no_module", answering("alone"));
  EXPECT_EQ(outcomeOf(registry->mcpHandler("no_module")), "alone");
}

// The MCP server with the registry as its module interface.
class ModuleToolsServerTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::shared_ptr<testing::TestAgentHost> host =
      std::make_shared<testing::TestAgentHost>(dir.mkdir("left"), dir.mkdir("right"), dir / "Trash");
  std::shared_ptr<AgentActivityLog> log = std::make_shared<AgentActivityLog>(50);
  // Declared before the registry, whose handler appends to it through this; members are destroyed
  // in reverse order, so the list outlives the registry held here.
  std::vector<MCPToolCall> calls;
  std::shared_ptr<ModuleRegistry> registry = ModuleRegistry::make({
      module("images", {}, [this](ModuleContext& c) {
        c.mcpTool(tool("resize_images", true), [this](MCPToolCall call, std::function<void(MCPToolOutcome)> done) {
          calls.push_back(call);
          done(MCPToolOutcome::json(json{{"ok", true}}));
        });
      }),
      module("bare", {}, [](ModuleContext& c) { c.mcpTool(tool("no_handler")); }),
  });
  MCPServer server{host, log};
  std::shared_ptr<MCPSession> session = std::make_shared<MCPSession>(1, "client 1");

  // The server is built without modules and has to be given the registry before a test sends its
  // first message.
  void SetUp() override { server.modules = registry; }

  // The server is a parameter so that one without a host can be asked as well. The reply is read
  // right after handle, so this suits only tools that answer at once; with no reply, parsing the
  // empty text throws.
  std::string callText(MCPServer& target, const std::string& name) {
    std::string reply;
    target.handle(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                       {"params", {{"name", name}, {"arguments", {{"paths", {"a"}}}}}}}.dump(),
                  session, [&](std::optional<std::string> bytes) { reply = bytes.value_or(""); });
    return json::parse(reply)["result"]["content"][0]["text"];
  }
  // Every reply the server sends to the line.
  std::vector<std::string> replies(const json& message) {
    // Shared with the callback, so a reply that comes after this function has returned still has a
    // list to go to. The caller gets a copy of what has arrived so far.
    auto sent = std::make_shared<std::vector<std::string>>();
    server.handle(message.dump(), session, [sent](std::optional<std::string> bytes) {
      if (bytes) sent->push_back(*bytes);
    });
    return *sent;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& t : server.listedTools()) out.push_back(t.name);
    return out;
  }
};

TEST_F(ModuleToolsServerTest, EnabledModuleToolsFollowTheBuiltInOnes) {
  auto all = listed();
  // 27 built-in tools and the two from the modules, which therefore stand at positions 27 and 28.
  // Switching "images" off leaves 28.
  ASSERT_EQ(all.size(), 29u);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 27, all.end()), (std::vector<std::string>{"resize_images", "no_handler"}));
  registry->setEnabled("images", false);
  EXPECT_EQ(listed().size(), 28u);
  EXPECT_EQ(listed().back(), "no_handler");
}

TEST_F(ModuleToolsServerTest, AToolThatDescribesItselfIsAskedAfreshEachListing) {
  int generation = 0;
  registry->add({module("live", {}, [&generation](ModuleContext& c) {
    c.mcpTool(MCPTool("live_tool", "Live", false, false, true, false, [&generation] {
      // The counter rises with each request for the content. The first listing giving "v1" shows
      // that adding the module did not ask for it, and "v2" shows that nothing was cached.
      return MCPTool::Content{"v" + std::to_string(++generation), json::object()};
    }));
  })});
  EXPECT_EQ(server.listedTools().back().json()["description"], "v1");
  EXPECT_EQ(server.listedTools().back().json()["description"], "v2");
}

TEST_F(ModuleToolsServerTest, CallsReachTheModulesHandlerOrAreRefused) {
  // The outcome carries no text of its own, so the reply's text is the JSON value in compact form.
  EXPECT_EQ(callText(server, "resize_images"), R"({"ok":true})");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "resize_images");
  EXPECT_EQ(calls[0].host, host);
  // A tool without a handler is listed, yet a call to it is answered as if the name were unknown.
  EXPECT_EQ(callText(server, "no_handler"), "Unknown tool: no_handler");

  registry->setEnabled("images", false);
  EXPECT_EQ(callText(server, "resize_images"),
            "resize_images is not available: Module images is turned off in Settings \u203a Features.");
  // The refusal comes before the handler is reached, so no second call is recorded.
  EXPECT_EQ(calls.size(), 1u);

  registry->setUIToolHandler("no_handler", answering("installed"));
  EXPECT_EQ(callText(server, "no_handler"), "installed");

  // "no_handler" has a handler by now, so only the missing host can be the reason for this
  // refusal.
  MCPServer hostless(nullptr, log);
  hostless.modules = registry;
  EXPECT_EQ(callText(hostless, "no_handler"), "The Sorvex window is not ready yet. Try again in a moment.");
}

json toolCall(int id, const std::string& name, json arguments = json::object()) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

TEST_F(ModuleToolsServerTest, ASlowToolAndAPingInOneBatchGiveOneArrayOnceTheToolAnswers) {
  std::function<void(MCPToolOutcome)> pending;
  registry->add({module("slow", {}, [&pending](ModuleContext& c) {
    // Keeps the callback and returns without answering, which lets the test decide when the tool
    // finishes.
    c.mcpTool(tool("slow_tool"), [&pending](MCPToolCall, std::function<void(MCPToolOutcome)> done) { pending = done; });
  })});
  auto sent = std::make_shared<std::vector<std::string>>();
  // A callback without bytes would be recorded as "(none)", so an empty list proves that the
  // callback has not been called at all.
  server.handle(json::array({toolCall(1, "slow_tool"), {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}}}).dump(),
                session, [sent](std::optional<std::string> bytes) { sent->push_back(bytes.value_or("(none)")); });
  EXPECT_TRUE(sent->empty());  // the ping waits for the tool
  ASSERT_TRUE(pending);
  pending(MCPToolOutcome::json(json::object(), "late"));
  ASSERT_EQ(sent->size(), 1u);
  json batch = json::parse(sent->front());
  ASSERT_TRUE(batch.is_array());
  ASSERT_EQ(batch.size(), 2u);
  // The answers stand in the order of the requests: the tool comes first, although the ping had
  // nothing to wait for.
  EXPECT_EQ(batch[0]["id"], 1);
  EXPECT_EQ(batch[0]["result"]["content"][0]["text"], "late");
  EXPECT_EQ(batch[1], (json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", json::object()}}));
}

TEST_F(ModuleToolsServerTest, ReportingTwiceGivesOneAnswerAndOneRecord) {
  registry->add({module("twice", {}, [](ModuleContext& c) {
    c.mcpTool(tool("twice_tool"), [](MCPToolCall, std::function<void(MCPToolOutcome)> done) {
      // The first report settles the call. The failure after it changes neither the reply nor the
      // log, where the single entry stays marked as ok.
      done(MCPToolOutcome::json(json::object(), "first"));
      done(MCPToolOutcome::failure("second"));
    });
  })});
  auto sent = replies(toolCall(1, "twice_tool"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0])["result"]["content"][0]["text"], "first");
  ASSERT_EQ(log->count(), 1u);
  EXPECT_EQ(log->entries()[0].tool, "twice_tool");
  EXPECT_TRUE(log->entries()[0].ok);
}

TEST_F(ModuleToolsServerTest, TheHandlerGetsEveryFieldOfTheCall) {
  std::string hidden = dir.mkdir("hidden").native();
  AgentPolicy policy(false, {hidden}, false);
  // The policy is supplied by a function; the call must carry a policy equal to the one returned
  // here, including the hidden folder.
  server.policyProvider = [policy] { return policy; };
  host->activeSide = "right";
  // "side" names the left panel while the right one is active, so the two possible sources of the
  // base folder differ. "level" shows that arguments the server does not need still reach the
  // handler.
  json arguments = {{"paths", {"a", "b"}}, {"side", "left"}, {"level", 3}};
  replies(toolCall(1, "resize_images", arguments));
  ASSERT_EQ(calls.size(), 1u);
  const MCPToolCall& call = calls[0];
  EXPECT_EQ(call.name, "resize_images");
  EXPECT_EQ(call.arguments.d(), arguments);
  EXPECT_EQ(call.policy, policy);
  EXPECT_EQ(call.state, host->appState(0));
  EXPECT_EQ(call.state.activePanel().side, "right");
  EXPECT_EQ(call.host, host);
  EXPECT_EQ(call.base, host->right.cwd.native());  // the active panel's folder, whatever side is asked for
}

TEST_F(ModuleToolsServerTest, InsideAnArchiveRelativePathsResolveInTheHomeFolder) {
  host->left.isVirtual = true;
  replies(toolCall(1, "resize_images"));
  // Set back between the two calls, so the different bases show that the folder is worked out for
  // each call anew.
  host->left.isVirtual = false;
  replies(toolCall(2, "resize_images"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].base, homeDirectory().string());
  // A relative path is joined to the base of its call, so "x.png" ends up directly in the home
  // folder.
  EXPECT_EQ(calls[0].lexicalPath("x.png"), (homeDirectory() / "x.png").string());
  EXPECT_EQ(calls[1].base, host->left.cwd.native());
}

}  // namespace
}  // namespace sorvex
