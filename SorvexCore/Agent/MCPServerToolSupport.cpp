// Steps that several tool operations of the MCP server share.
#include <algorithm>

#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPToolCall.h"
#include "SorvexCore/Agent/MCPToolContext.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

namespace {

// Arguments that become paths or a command line: a NUL byte would cut them short at the system.
bool mustNotHoldNul(std::string_view key) {
  static constexpr std::string_view keys[] = {"path", "paths", "destination", "name", "in",
                                              "new_name", "archive", "cwd", "command"};
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

std::string nulRefusal(std::string_view key) {
  return "`" + std::string(key) + "` must not contain a NUL character.";
}

}  // namespace

std::optional<std::string> MCPToolContext::require(std::string_view key) const {
  std::optional<std::string> text;
  if (!optionalText(key, text)) return std::nullopt;
  if (!text) fail("Missing required argument `" + std::string(key) + "`.");
  return text;
}

bool MCPToolContext::optionalText(std::string_view key, std::optional<std::string>& text) const {
  text = arguments().string(key);
  if (text && mustNotHoldNul(key) && text->find('\0') != std::string::npos) {
    fail(nulRefusal(key));
    return false;
  }
  return true;
}

std::optional<AgentArgumentPaths::JudgedPaths> MCPToolContext::requirePaths() const {
  if (auto given = arguments().strings("paths")) {
    for (const auto& path : *given) {
      if (path.find('\0') != std::string::npos) {
        fail(nulRefusal("paths"));
        return std::nullopt;
      }
    }
  }
  return AgentArgumentPaths::requirePaths("paths", arguments(), done, call.base, call.fence);
}

std::vector<AgentCommandInfo> MCPServer::commandList(std::vector<AgentCommandInfo> commands,
                                                     const std::optional<std::string>& category) {
  if (category) {
    std::string wanted = unicode::lowercased(*category);
    std::erase_if(commands, [&](const AgentCommandInfo& command) { return unicode::lowercased(command.category) != wanted; });
  }
  // Code points of the composed text: upper-case letters before lower-case ones.
  std::stable_sort(commands.begin(), commands.end(), [](const AgentCommandInfo& a, const AgentCommandInfo& b) {
    auto keyA = std::pair(unicode::toUTF32(unicode::nfc(a.category)), unicode::toUTF32(unicode::nfc(a.id)));
    auto keyB = std::pair(unicode::toUTF32(unicode::nfc(b.category)), unicode::toUTF32(unicode::nfc(b.id)));
    return keyA < keyB;
  });
  return commands;
}

}  // namespace sorvex
