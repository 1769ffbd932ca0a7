// Steps that several tool operations of the MCP server share.
#include <algorithm>

#include "SorvexCore/Agent/AgentFileAccess.h"
#include "SorvexCore/Agent/AgentShell.h"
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

// What one listed or found entry holds while the host works: its record, with a path of PATH_MAX
// and a name of NAME_MAX. Its object and text in the answer are made as the client takes them, and
// the records are counted at their real size once handed over (a deeper path than this included).
constexpr std::size_t kEntryBytes = 5120;
// A record a folder listing keeps until it has cut its list to the asked length.
constexpr std::size_t kListedItemBytes = 512;
// One search hit: its line's snippet, the 400 characters shown of it, their object and text form.
constexpr std::size_t kHitBytes = 4096;
// A text the host hands over is held about four times until it is written: as read, as decoded,
// in the answer's text and in its structured content.
constexpr std::size_t kTextCopies = 4;

std::size_t clamped(const MCPToolArguments& arguments, std::string_view key, std::int64_t fallback, std::int64_t low,
                    std::int64_t high) {
  return static_cast<std::size_t>(std::clamp(arguments.int64(key).value_or(fallback), low, high));
}

}  // namespace

std::size_t MCPServer::workBytes(std::string_view tool, const MCPToolArguments& arguments) {
  if (tool == "read_text") {
    return kTextCopies *
           clamped(arguments, "max_bytes", AgentFileAccess::defaultReadBytes, 1, AgentFileAccess::maxReadBytes);
  }
  if (tool == "search_files") {
    const std::size_t hits = arguments.string("text")
                                 ? clamped(arguments, "max_hits_per_file", AgentFileAccess::defaultHitsPerFile, 1,
                                           AgentFileAccess::maxHitsPerFile)
                                 : 0;
    return clamped(arguments, "max_results", 200, 1, 2000) * (kEntryBytes + hits * kHitBytes);
  }
  // A panel's snapshot holds the entries and marked paths of both panels, whichever one the answer
  // shows; the marked paths are not bounded by max_entries, so no snapshot has less room than
  // snapshotBytes.
  if (tool == "list_panel") {
    const std::size_t shown = clamped(arguments, "max_entries", 500, 1, 2000) * kEntryBytes;
    if (!arguments.string("path")) return std::max(2 * shown, snapshotBytes);
    return shown + static_cast<std::size_t>(AgentFileAccess::listingCollectLimit) * kListedItemBytes;
  }
  if (tool == "get_state") return std::max(2 * clamped(arguments, "max_entries", 200, 0, 2000) * kEntryBytes, snapshotBytes);
  if (tool == "change_directory") return 2 * 200 * kEntryBytes;
  if (tool == "run_shell") return kTextCopies * static_cast<std::size_t>(AgentShell::maxOutputBytes);
  // Every other built-in answer is small and of a size the server fixes.
  return 0;
}

std::size_t MCPServer::resourceBytes(std::string_view uri) {
  if (uri == "sorvex://state" || uri == "sorvex://panel/left" || uri == "sorvex://panel/right") {
    return 2 * static_cast<std::size_t>(resourceEntries) * kEntryBytes;
  }
  return 0;
}

std::string MCPServer::overHeldRefusal(std::string_view what, std::size_t share, std::string_view holder,
                                       std::string_view advice) {
  const std::string figure =
      share >= (1u << 20) ? std::to_string(share >> 20) + " MiB" : std::to_string(share >> 10) + " KiB";
  return std::string(what) + " would take more than " + figure + " of memory, the most this " + std::string(holder) +
         " may hold. " + std::string(advice);
}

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
