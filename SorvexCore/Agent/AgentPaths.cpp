/*
 * Works out where the socket lies: the path named in the environment, made absolute against the
 * current folder if need be, or a fixed name in the settings directory.
 */
#include "SorvexCore/Agent/AgentPaths.h"

#include <cstdlib>

#include "SorvexCore/Settings/SettingsStore.h"
#include "SorvexCore/Platform/PathResolution.h"

namespace sorvex {

std::filesystem::path AgentPaths::socketURL() {
  const char* override = std::getenv("SORVEX_MCP_SOCKET");
  if (override != nullptr && *override != '\0') {
    std::filesystem::path socket(override);
    if (socket.is_absolute()) return socket;
    return std::filesystem::path(currentDirectoryPath()) / socket;
  }
  return SettingsStore::defaultDirectory() / "mcp.sock";
}

}  // namespace sorvex
