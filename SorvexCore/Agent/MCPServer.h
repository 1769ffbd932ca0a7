#pragma once

#include <array>
#include <concepts>
#include <functional>
#include <memory>
#include <vector>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "SorvexCore/Agent/AgentHost.h"
#include "SorvexCore/Agent/MCPAnswer.h"
#include "SorvexCore/Agent/MCPLineHandler.h"
#include "SorvexCore/Agent/MCPTool.h"
#include "SorvexCore/Agent/MCPToolArguments.h"
#include "SorvexCore/Agent/MCPToolOutcome.h"
#include "SorvexCore/Agent/MCPWire.h"
#include "SorvexCore/Scripting/ScriptEntry.h"
#include "SorvexCore/Scripting/ScriptHostError.h"
#include "SorvexCore/Settings/AgentPolicy.h"

namespace sorvex {

class AgentActivityLog;
class MCPModuleTools;
class DispatchQueue;



// The MCP server of the file manager: JSON-RPC 2.0, one message per line, for every agent
// connection. Runs on the main queue, but for the judging of what a tool call or a resource names
// (judgingQueue); keeps no state between messages but its host, policy source and activity log.
class MCPServer : public MCPLineHandler {
 public:
  static constexpr std::string_view serverName = "sorvex";
  static constexpr std::string_view serverTitle = "Sorvex";
  static constexpr std::string_view serverVersion = "1.0.0";
  static constexpr std::string_view latestProtocolVersion = "2025-06-18";
  static constexpr std::array<std::string_view, 3> supportedProtocolVersions = {"2025-06-18", "2025-03-26",
                                                                                "2024-11-05"};

  using JSONReply = std::function<void(std::optional<nlohmann::json>)>;

  MCPServer(std::shared_ptr<AgentHost> host, std::shared_ptr<AgentActivityLog> activityLog);

  // None until the application's window is ready.
  std::shared_ptr<AgentHost> host;
  // None until the module system is there; then the tools of modules follow the built-in ones.
  std::shared_ptr<MCPModuleTools> modules;
  // Asked afresh for every initialize, resource read and tool call.
  std::function<AgentPolicy()> policyProvider;
  const std::shared_ptr<AgentActivityLog>& activityLog() const { return activityLog_; }

  // Members a batch line may hold: a longer one is answered -32600 "Invalid Request: batch of
  // more than 100000 members" as a whole, without running any of them.
  static constexpr std::size_t maxBatchMembers = 100'000;

  // One received line; `reply` gets the encoded answer, or none for blank lines and notifications.
  // Every answer carries its request's id exactly as the line spelled it.
  void handle(std::string line, std::shared_ptr<MCPSession> session, Reply reply) override;
  // The line parsed, on any thread: its messages keep only the members the server reads, so that
  // the main queue neither builds nor frees what a line carries beyond them.
  std::unique_ptr<MCPReadLine> read(std::string line) const override;
  // At most what read() holds of `line` beyond its bytes: the graph as read, measured without
  // building it, and what the server keeps of each message.
  std::size_t readCost(std::string_view line) const override;
  // The -32000 answer to each request of a line too large to read (none needed: one refused while
  // the server reads another), its id as the line spells it.
  std::unique_ptr<MCPReadLine> refuse(std::string line, std::size_t neededBytes, std::size_t limitBytes) const override;
  // Of an object line refused before its end: its request's id, when the bytes seen hold it whole
  // and it is short, as a line of that request alone, so that its refusal answers under it (and a
  // relay can settle what it owes). A batch's ids are not kept.
  std::string keptOfRefused(std::string_view seen) const override;
  static constexpr std::size_t maxKeptIDBytes = 1024;
  // The same, paced: a batch's members start one by one while the stream has room, and their
  // answers are written in member order as soon as every earlier member has answered. What was
  // read of the line goes back to the stream to be freed.
  void serve(std::unique_ptr<MCPReadLine> line, std::shared_ptr<MCPSession> session,
             std::shared_ptr<MCPAnswerStream> stream) override;
  // One parsed message or batch; `reply` gets the answer not yet encoded.
  void handleMessage(const nlohmann::json& message, std::shared_ptr<MCPSession> session, JSONReply reply);

  // What tools/list offers, in order.
  std::vector<MCPTool> listedTools() const;
  // For the application to broadcast when the listed tools change.
  static const std::string& toolsListChangedNotification();

  // The `done` of one tool call: records the outcome in `log` (client as named when it arrives,
  // the summary taken at the start, the time since `startUptime`) and hands the result object to
  // `completion`. Only the first outcome counts.
  static std::function<void(MCPToolOutcome)> toolCallCompletion(std::shared_ptr<AgentActivityLog> log,
                                                                 std::shared_ptr<MCPSession> session, std::string tool,
                                                                 std::string summary, double startUptime,
                                                                 std::function<void(nlohmann::json)> completion);
  // The "tools/call" result object of an outcome.
  static nlohmann::json toolResult(MCPToolOutcome outcome);
  // The same, its large values made only as the answer's line is written.
  static MCPAnswer toolAnswer(MCPToolOutcome outcome);

  // About what a call of `tool` with `arguments` may hold until its answer goes to the writer, from
  // what the arguments bound: the window of read_text, the records of search_files' results and
  // hits, of a listing's entries. Counted against the connection's memory before the tool runs;
  // the answer is then counted at what it really holds, its lists and texts made as written.
  static std::size_t workBytes(std::string_view tool, const MCPToolArguments& arguments);
  // What a snapshot the server keeps through a call may hold of marked paths when it asks for no
  // entries (the call's own, a folder judged again), and the least a snapshot answer is counted
  // for: well below the floor each connection holds, which its small requests share.
  static constexpr std::size_t snapshotBytes = std::size_t{256} << 10;
  // The entries of each panel a panel or state resource shows.
  static constexpr std::int64_t resourceEntries = 2000;
  // The same for a resource read of `uri`: the panels' entries the host makes for it.
  static std::size_t resourceBytes(std::string_view uri);
  // The refusal of an answer whose records, counted as they were made, would pass `share`:
  // "<what> would take more than <share> of memory, the most this <holder> may hold. <advice>"
  static std::string overHeldRefusal(std::string_view what, std::size_t share, std::string_view holder,
                                     std::string_view advice);

  // The text an agent receives for a host error.
  template <class Error>
  static std::string describe(const Error& error) {
    if constexpr (std::same_as<Error, ScriptHostError>) {
      return error.message;
    } else if constexpr (requires { { error.description() } -> std::convertible_to<std::string>; }) {
      std::string text = error.description();
      if constexpr (std::derived_from<Error, std::exception>) {
        if (text.empty()) return error.what();
      }
      return text;
    } else {
      static_assert(std::derived_from<Error, std::exception>, "an error describes itself");
      return error.what();
    }
  }

  static std::string readOnlyRefusal(std::string_view subject);

  // Where built-in tools run and panel resources are made: every walk of a path an agent gave, or
  // of a panel's folder, happens there, so that one client's slow judgement holds no other.
  static DispatchQueue& judgingQueue();

  // Shared steps of the tool operations.
  // list_commands: the category (any letter case) kept, sorted by category, then id.
  static std::vector<AgentCommandInfo> commandList(std::vector<AgentCommandInfo> commands,
                                                   const std::optional<std::string>& category);

 private:
  struct Batch;
  struct ParsedLine;
  // A message as read before the main queue sees it: for a tool call, its arguments moved out of
  // the message, the activity log's summary of them and its workBytes; nothing for the others.
  struct PreparedCall {
    std::optional<MCPToolArguments> arguments;
    std::string summary;
    std::size_t workBytes = 0;
  };
  static PreparedCall prepare(nlohmann::json& message);
  // A parsed line's message or batch, `ids` holding the spelling of each message's id (empty for
  // none known) and `calls` what prepare() made of each (empty: made here).
  void answer(nlohmann::json message, std::vector<std::string> ids, std::vector<PreparedCall> calls,
              std::shared_ptr<MCPSession> session, std::shared_ptr<MCPAnswerStream> stream);
  void answerOne(std::shared_ptr<nlohmann::json> message, std::string id, PreparedCall call,
                 std::shared_ptr<MCPSession> session, std::shared_ptr<MCPAnswerStream> stream);
  using AnswerReply = std::function<void(std::optional<MCPAnswer>)>;
  static std::function<void(MCPToolOutcome)> toolCallAnswer(std::shared_ptr<AgentActivityLog> log,
                                                            std::shared_ptr<MCPSession> session, std::string tool,
                                                            std::string summary, double startUptime,
                                                            std::function<void(MCPAnswer)> completion);
  void handleObject(const nlohmann::json& message, const std::shared_ptr<MCPSession>& session, AnswerReply reply,
                    PreparedCall call);
  nlohmann::json initialize(const nlohmann::json& params, MCPSession& session) const;
  AgentPolicy policy() const;
  // The resource's object, written as its text, or none for an unknown one, to `reply` on the main
  // queue.
  void readResource(std::string uri, std::function<void(std::optional<MCPAnswer::Value>)> reply) const;
  void callTool(const std::string& name, PreparedCall call, const std::shared_ptr<MCPSession>& session,
                std::function<void(MCPAnswer)> completion);
  void run(const std::string& name, MCPToolArguments arguments, std::function<void(MCPToolOutcome)> done);

  std::shared_ptr<AgentActivityLog> activityLog_;
  // Tool completions that must not outlive the server hold this weakly.
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

}  // namespace sorvex
