// agent-test-host: the real MCP server on an agent socket, over the tests' AgentHost, for clients
// that reach it through sorvex-mcp (SORVEX_MCP_SOCKET, SORVEX_MCP_NO_LAUNCH=1).
//
//   agent-test-host --socket PATH --left DIR --right DIR [--trash DIR] [--read-only] [--hidden DIR]...
//
// Prints "ready" on standard output once listening; serves until it is killed.

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Agent/AgentActivityLog.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPSocketServer.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/UnixSocket.h"
#include "Support/TestAgentHost.h"

namespace {

using namespace sorvex;

struct Options {
  std::string socket;
  std::string left;
  std::string right;
  std::optional<std::string> trash;
  bool readOnly = false;
  std::vector<std::string> hidden;
};

constexpr std::string_view usage =
    "usage: agent-test-host --socket PATH --left DIR --right DIR [--trash DIR] [--read-only] [--hidden DIR]...";

std::optional<Options> parse(const std::vector<std::string_view>& arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view flag = arguments[i];
    if (flag == "--read-only") {
      options.readOnly = true;
      continue;
    }
    if (i + 1 >= arguments.size()) return std::nullopt;
    std::string value(arguments[++i]);
    if (flag == "--socket") {
      options.socket = value;
    } else if (flag == "--left") {
      options.left = value;
    } else if (flag == "--right") {
      options.right = value;
    } else if (flag == "--trash") {
      options.trash = value;
    } else if (flag == "--hidden") {
      options.hidden.push_back(value);
    } else {
      return std::nullopt;
    }
  }
  if (options.socket.empty() || options.left.empty() || options.right.empty()) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  ignoreBrokenPipeSignal();
  std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = parse(arguments);
  if (!options) {
    std::cerr << usage << '\n';
    return 2;
  }

  std::filesystem::path trash = options->trash.value_or(std::filesystem::path(options->socket).parent_path() / "Trash");
  auto host = std::make_shared<sorvex::testing::TestAgentHost>(options->left, options->right, trash);
  auto server = std::make_shared<MCPServer>(host, std::make_shared<AgentActivityLog>(500));
  AgentPolicy policy(options->readOnly, options->hidden, false);
  server->policyProvider = [policy] { return policy; };

  MCPSocketServer sockets(options->socket, server);
  if (auto started = sockets.start(); !started) {
    std::cerr << "agent-test-host: " << started.error().description() << '\n';
    return 1;
  }
  std::cout << "ready" << std::endl;
  runMain();
}
