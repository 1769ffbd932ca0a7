// sorvex-mcp: the program an AI agent client starts as its MCP server. Without arguments it relays
// standard input and output to the file manager's agent socket; with an option it does one small
// job and exits.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ClientRegistration.h"
#include "Relay.h"
#include "SorvexCore/Agent/AgentPaths.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Settings/SettingsStore.h"
#include "SorvexCore/Platform/UnixSocket.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace {

using namespace sorvex;

std::string usageText() {
  const std::string defaultSocket = abbreviateWithTilde(SettingsStore::defaultDirectory() / "mcp.sock");
  return "sorvex-mcp — connects AI agents to the Sorvex file manager (Model Context Protocol, stdio).\n"
         "\n"
         "Usage:\n"
         "  sorvex-mcp                                   Run as an MCP server on stdin/stdout (what MCP clients launch).\n"
         "  sorvex-mcp --print-config [CLIENT]           Print what to register (claude-code | claude-desktop | cursor).\n"
         "  sorvex-mcp --install CLIENT                  Register with claude-code, claude-desktop or cursor.\n"
         "  sorvex-mcp --version | --help\n"
         "\n"
         "Environment:\n"
         "  SORVEX_MCP_SOCKET      Socket path (default " +
         defaultSocket +
         ")\n"
         "  SORVEX_MCP_NO_LAUNCH   Set to 1 to never start Sorvex automatically.";
}

}  // namespace

int main(int argc, char** argv) {
  // A client or file manager that went away shows as a failed write, not as the end of us.
  ignoreBrokenPipeSignal();
  setArgumentZero(argc > 0 ? argv[0] : "");
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

  if (arguments.empty()) {
    Relay relay;
    return relay.runLoop();
  }
  const std::string& option = arguments[0];
  const std::optional<std::string_view> second =
      arguments.size() > 1 ? std::optional<std::string_view>(arguments[1]) : std::nullopt;

  if (option == "--help" || option == "-h") {
    printLine(usageText());
    return 0;
  }
  if (option == "--version") {
    printLine("sorvex-mcp " + std::string(MCPServer::serverVersion) + " (MCP " +
              std::string(MCPServer::latestProtocolVersion) + ")");
    return 0;
  }
  if (option == "--print-config") return printConfig(second);
  if (option == "--install") return install(second);
  if (option == "--socket-path") {
    printLine(AgentPaths::socketURL().native());
    return 0;
  }
  stderrLine("Unknown argument " + option + ".\n\n" + usageText());
  return 2;
}
