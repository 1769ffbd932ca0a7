#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "SorvexCore/Agent/AgentActivityLog.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPSession.h"
#include "Support/MainQueue.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"
#include "Support/TestAgentHost.h"

namespace sorvex::testing {

// A server over the recording test host: HOME is "home" in a temporary folder, the left panel
// (active) shows it, the right panel shows "right", and "home/Hidden" is hidden from agents.
class AgentToolFixture : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path home = dir.mkdir("home");
  std::filesystem::path hiddenFolder = dir.mkdir("home/Hidden");
  ScopedEnv homeEnv{"HOME", home.string()};
  std::shared_ptr<TestAgentHost> host = std::make_shared<TestAgentHost>(home, dir.mkdir("right"), dir / "Trash");
  std::shared_ptr<AgentActivityLog> log = std::make_shared<AgentActivityLog>(50);
  // Shared: a socket server's connections read with it, on their own queues, until they end.
  std::shared_ptr<MCPServer> server = std::make_shared<MCPServer>(host, log);
  std::shared_ptr<MCPSession> session = std::make_shared<MCPSession>(1, "client 1");
  AgentPolicy policy{false, {hiddenFolder.string()}, true};

  void SetUp() override {
    server->policyProvider = [this] { return policy; };
  }

  // Sends a call, from `from` (this client's session by default), whose reply lands in `reply`.
  void send(const std::string& name, const nlohmann::json& arguments, std::optional<std::string>& reply,
            const std::shared_ptr<MCPSession>& from = nullptr) {
    nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                              {"params", {{"name", name}, {"arguments", arguments}}}};
    server->handle(request.dump(), from ? from : session,
                   [&reply](std::optional<std::string> bytes) { reply = std::move(bytes).value_or(""); });
  }
  // The "tools/call" result object, once the tool has reported (the main queue runs meanwhile).
  nlohmann::json call(const std::string& name, const nlohmann::json& arguments = nlohmann::json::object(),
                      const std::shared_ptr<MCPSession>& from = nullptr) {
    std::optional<std::string> reply;
    send(name, arguments, reply, from);
    EXPECT_TRUE(runMainUntil([&] { return reply.has_value(); }, kPatience)) << name;
    if (!reply) return nullptr;
    // Moved out, not copied: an answer may hold thousands of paths several KB long each.
    auto answer = nlohmann::json::parse(reply->data(), reply->data() + reply->size());
    return std::move(answer["result"]);
  }
  // The structured result of a successful call.
  nlohmann::json result(const std::string& name, const nlohmann::json& arguments = nlohmann::json::object()) {
    auto answer = call(name, arguments);
    EXPECT_FALSE(answer.value("isError", true)) << name << ": " << answer.dump();
    return answer.contains("structuredContent") ? std::move(answer["structuredContent"]) : nlohmann::json();
  }
  // The failure text of a call that failed.
  std::string failure(const std::string& name, const nlohmann::json& arguments = nlohmann::json::object()) {
    auto answer = call(name, arguments);
    EXPECT_TRUE(answer.value("isError", false)) << name << ": " << answer.dump();
    return answer["content"][0].value("text", "");
  }

  static std::string hiddenText(const std::string& path) {
    return path + " is in a folder the user has hidden from AI agents; it cannot be listed, read, entered or changed.";
  }
  std::string h(std::string_view relative) const { return (home / relative).string(); }
};

}  // namespace sorvex::testing
