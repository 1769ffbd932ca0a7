// Line, batch and method handling of the MCP server, and the frame of every tool call.
#include <algorithm>

#include "SorvexCore/Agent/AgentActivityLog.h"
#include "SorvexCore/Agent/MCPModuleTools.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPToolCatalog.h"
#include "SorvexCore/Agent/MCPToolContext.h"
#include "SorvexCore/Agent/MessageIDScanner.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {

namespace {

using nlohmann::json;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kResourceNotFound = -32002;
constexpr std::int64_t kResourceEntries = 2000;
constexpr std::int64_t kActivityShown = 20;

json success(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

const json* member(const json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> textMember(const json& object, std::string_view key) {
  const json* node = member(object, key);
  if (!node || !node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

json objectMember(const json& object, std::string_view key) {
  const json* node = member(object, key);
  return node && node->is_object() ? *node : json::object();
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
             static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

MCPServer::MCPServer(std::shared_ptr<AgentHost> host, std::shared_ptr<AgentActivityLog> activityLog)
    : host(std::move(host)),
      policyProvider([] { return AgentPolicy(false, {}, true); }),
      activityLog_(std::move(activityLog)) {}

AgentPolicy MCPServer::policy() const { return policyProvider ? policyProvider() : AgentPolicy(false, {}, true); }

const std::string& MCPServer::toolsListChangedNotification() {
  static const std::string line =
      encode(json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}).value_or("");
  return line;
}

std::vector<MCPTool> MCPServer::listedTools() const {
  std::vector<MCPTool> tools = MCPToolCatalog::tools();
  if (modules) {
    auto contributed = modules->enabledMCPTools();
    tools.insert(tools.end(), contributed.begin(), contributed.end());
  }
  return tools;
}

namespace {

// The ids of a line that the parsed tree holds only as a double (2^64 + 1, 1.50, 1e2), with the
// text the client wrote for each; empty for the usual integer and text ids, without a second look
// at the line.
std::vector<std::pair<double, std::string>> inexactIDs(std::string_view line, const json& parsed) {
  auto isInexact = [](const json& message) {
    auto id = message.is_object() ? message.find("id") : message.end();
    return message.is_object() && id != message.end() && id->is_number_float();
  };
  bool any = isInexact(parsed);
  if (parsed.is_array()) any = std::any_of(parsed.begin(), parsed.end(), isInexact);
  std::vector<std::pair<double, std::string>> ids;
  if (!any) return ids;
  MessageIDScanner scanner;
  scanner.feed(line);
  for (const auto& message : scanner.messages()) {
    auto id = parseJSONObjectGraph(message.id, JSONTopLevel::anyValue);
    if (id && id->is_number_float()) ids.emplace_back(id->get<double>(), message.id);
  }
  return ids;
}

// Puts back the client's own text of each such id into the encoded answer.
void restoreIDs(std::string& answer, const std::vector<std::pair<double, std::string>>& ids) {
  MessageIDScanner scanner;
  scanner.feed(answer);
  std::vector<std::pair<std::size_t, const MessageIDScanner::Message*>> found;
  for (const auto& message : scanner.messages()) found.emplace_back(message.idOffset, &message);
  // From the end, so that earlier offsets stay valid.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    const auto& message = *it->second;
    auto id = parseJSONObjectGraph(message.id, JSONTopLevel::anyValue);
    if (!id || !id->is_number_float()) continue;
    for (const auto& [value, text] : ids) {
      if (value == id->get<double>()) {
        answer.replace(it->first, message.id.size(), text);
        break;
      }
    }
  }
}

}  // namespace

void MCPServer::handle(std::string line, std::shared_ptr<MCPSession> session, Reply reply) {
  std::erase_if(line, [](char c) { return c == '\r' || c == '\n'; });
  if (line.find_first_not_of(" \t") == std::string::npos) return reply(std::nullopt);
  auto parsed = parseJSONObjectGraph(line, JSONTopLevel::objectOrArray);
  if (!parsed) return reply(encode(error(nullptr, kParseError, "Parse error: not valid JSON")));
  // Ids come back exactly as the client wrote them.
  handleMessage(*parsed, std::move(session),
                [reply = std::move(reply), ids = inexactIDs(line, *parsed)](std::optional<json> answer) {
                  if (!answer) return reply(std::nullopt);
                  auto text = encode(*answer);
                  if (text && !ids.empty()) restoreIDs(*text, ids);
                  reply(std::move(text));
                });
}

void MCPServer::handleMessage(const json& message, std::shared_ptr<MCPSession> session, JSONReply reply) {
  if (!message.is_array()) return handleObject(message, session, std::move(reply));
  if (message.empty()) return reply(error(nullptr, kInvalidRequest, "Invalid Request: empty batch"));
  // Kept alive by the members' pending replies; answered once the slowest member has answered.
  struct Batch {
    std::vector<std::optional<json>> slots;
    std::size_t outstanding;
    JSONReply reply;
  };
  auto batch = std::make_shared<Batch>(Batch{std::vector<std::optional<json>>(message.size()), message.size(),
                                             std::move(reply)});
  for (std::size_t index = 0; index < message.size(); ++index) {
    handleObject(message[index], session, [batch, index](std::optional<json> answer) {
      batch->slots[index] = std::move(answer);
      if (--batch->outstanding > 0) return;
      json answers = json::array();
      for (auto& slot : batch->slots) {
        if (slot) answers.push_back(std::move(*slot));
      }
      batch->reply(answers.empty() ? std::nullopt : std::optional<json>(std::move(answers)));
    });
  }
}

void MCPServer::handleObject(const json& message, const std::shared_ptr<MCPSession>& session, JSONReply reply) {
  if (!message.is_object()) return reply(error(nullptr, kInvalidRequest, "Invalid Request"));
  const json* idNode = member(message, "id");
  const bool hasID = idNode && !idNode->is_null();
  // An id is a number or a text: no client can match an answer to any other, so none is echoed.
  const bool validID = !idNode || idNode->is_null() || idNode->is_number() || idNode->is_string();
  auto method = textMember(message, "method");
  json params = objectMember(message, "params");

  if (!method) {
    if (hasID && (message.contains("result") || message.contains("error"))) return reply(std::nullopt);
    return reply(error(idNode && validID ? *idNode : json(nullptr), kInvalidRequest, "Invalid Request: missing method"));
  }
  if (!validID) return reply(error(nullptr, kInvalidRequest, "Invalid Request"));
  if (!hasID) {
    if (*method == "notifications/initialized") session->initialized = true;
    return reply(std::nullopt);
  }
  const json& id = *idNode;

  if (*method == "initialize") return reply(success(id, initialize(params, *session)));
  if (*method == "ping") return reply(success(id, json::object()));
  if (*method == "tools/list") {
    json tools = json::array();
    for (const auto& tool : listedTools()) tools.push_back(tool.json());
    return reply(success(id, {{"tools", std::move(tools)}}));
  }
  if (*method == "tools/call") {
    auto name = textMember(params, "name");
    if (!name) return reply(error(id, kInvalidParams, "Invalid params: tools/call needs a tool name"));
    if (!MCPToolCatalog::tool(*name) && !(modules && modules->mcpTool(*name))) {
      return reply(error(id, kInvalidParams, "Unknown tool: " + *name + ". Call tools/list for the available tools."));
    }
    return callTool(*name, objectMember(params, "arguments"), session,
                    [id, reply = std::move(reply)](json result) { reply(success(id, std::move(result))); });
  }
  if (*method == "resources/list") return reply(success(id, {{"resources", resources()}}));
  if (*method == "resources/templates/list") return reply(success(id, {{"resourceTemplates", json::array()}}));
  if (*method == "resources/read") {
    auto uri = textMember(params, "uri");
    if (!uri) return reply(error(id, kInvalidParams, "Invalid params: resources/read needs a uri"));
    auto text = readResource(*uri);
    if (!text) return reply(error(id, kResourceNotFound, "Resource not found: " + *uri));
    return reply(success(id, {{"contents", json::array({{{"uri", *uri}, {"mimeType", "application/json"}, {"text", *text}}})}}));
  }
  if (*method == "prompts/list") return reply(success(id, {{"prompts", prompts()}}));
  if (*method == "prompts/get") {
    auto name = textMember(params, "name");
    if (!name) return reply(error(id, kInvalidParams, "Invalid params: prompts/get needs a name"));
    auto answer = prompt(*name, objectMember(params, "arguments"));
    if (!answer) return reply(error(id, kInvalidParams, "Unknown prompt: " + *name));
    return reply(success(id, std::move(*answer)));
  }
  reply(error(id, kMethodNotFound, "Method not found: " + *method));
}

json MCPServer::initialize(const json& params, MCPSession& session) const {
  std::string requested = textMember(params, "protocolVersion").value_or(std::string(latestProtocolVersion));
  bool supported = std::find(supportedProtocolVersions.begin(), supportedProtocolVersions.end(), requested) !=
                   supportedProtocolVersions.end();
  std::string version = supported ? requested : std::string(latestProtocolVersion);
  session.protocolVersion = version;
  if (const json* info = member(params, "clientInfo"); info && info->is_object()) {
    if (auto name = textMember(*info, "name"); name && !name->empty()) session.clientName = *name;
    session.clientVersion = textMember(*info, "version").value_or("");
  }
  return {{"protocolVersion", version},
          {"capabilities",
           {{"tools", {{"listChanged", true}}},
            {"resources", {{"subscribe", false}, {"listChanged", false}}},
            {"prompts", {{"listChanged", false}}}}},
          {"serverInfo", {{"name", serverName}, {"title", serverTitle}, {"version", serverVersion}}},
          {"instructions", instructions(policy())}};
}

const json& MCPServer::resources() {
  static const json list = [] {
    json resources = json::array();
    auto add = [&](const char* uri, const char* name, const char* title, const char* description) {
      resources.push_back(
          {{"uri", uri}, {"name", name}, {"title", title}, {"mimeType", "application/json"}, {"description", description}});
    };
    add("sorvex://state", "state", "Sorvex state",
        "Both panels (directory, tabs, cursor, marked items, entries), running operations and the theme.");
    add("sorvex://panel/left", "panel-left", "Left panel", "The left panel: directory, cursor, marked items and entries.");
    add("sorvex://panel/right", "panel-right", "Right panel",
        "The right panel: directory, cursor, marked items and entries.");
    add("sorvex://commands", "commands", "Commands",
        "Every Sorvex command with id, title, category, shortcuts and availability.");
    add("sorvex://themes", "themes", "Themes", "Available themes and the active one.");
    add("sorvex://activity", "activity", "Agent activity", "The last 20 tool calls made by AI agents.");
    return resources;
  }();
  return list;
}

const json& MCPServer::prompts() {
  static const json list = [] {
    auto prompt = [](const char* name, const char* title, const char* description, const char* argument,
                     const char* argumentDescription) {
      return json{{"name", name},
                  {"title", title},
                  {"description", description},
                  {"arguments", json::array({{{"name", argument}, {"description", argumentDescription}, {"required", false}}})}};
    };
    return json::array(
        {prompt("organize_folder", "Organize a folder",
                "Plan and carry out a reorganization of the folder in the active panel, with the user confirming each "
                "step.",
                "goal", "What the organized folder should look like (e.g. \"group photos by year\")."),
         prompt("summarize_folder", "Summarize a folder",
                "Describe what is in the folder in the active panel (or a given path): kinds of files, sizes, notable "
                "items.",
                "path", "Folder to summarize; defaults to the active panel's directory."),
         prompt("find_large_files", "Find large files",
                "Find the largest files under the active panel's directory (or a given path) and offer to clean up.",
                "path", "Folder to scan; defaults to the active panel's directory.")});
  }();
  return list;
}

std::optional<std::string> MCPServer::readResource(std::string_view uri) const {
  const AgentPolicy current = policy();
  const json notReady = {{"error", "Sorvex window is not ready"}};
  json object;
  if (uri == "sorvex://state") {
    object = host ? stateJSON(host->appState(kResourceEntries), current, kResourceEntries) : notReady;
  } else if (uri == "sorvex://panel/left" || uri == "sorvex://panel/right") {
    if (host) {
      AgentAppState state = host->appState(kResourceEntries);
      object = panelJSON(uri.ends_with("left") ? state.left : state.right, current, kResourceEntries);
    } else {
      object = notReady;
    }
  } else if (uri == "sorvex://commands") {
    json commands = json::array();
    if (host) {
      for (const auto& command : host->commands()) {
        commands.push_back({{"id", command.id},
                            {"title", command.title},
                            {"category", command.category},
                            {"shortcuts", command.shortcuts},
                            {"available", command.isAvailable}});
      }
    }
    object = {{"commands", std::move(commands)}};
  } else if (uri == "sorvex://themes") {
    json themes = json::array();
    if (host) {
      for (const auto& theme : host->themes()) {
        themes.push_back({{"name", theme.name},
                          {"appearance", theme.appearance},
                          {"active", theme.isActive},
                          {"built_in", theme.isBuiltIn}});
      }
    }
    object = {{"themes", std::move(themes)}};
  } else if (uri == "sorvex://activity") {
    json activity = json::array();
    for (const auto& entry : activityLog_->recent(kActivityShown)) activity.push_back(entry.json());
    object = {{"activity", std::move(activity)}};
  } else {
    return std::nullopt;
  }
  return jsonText(object);
}

json MCPServer::toolResult(MCPToolOutcome outcome) {
  return std::visit(
      [](auto& value) -> json {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, MCPToolOutcome::JSON>) {
          // Read results carry large texts: moved, not copied.
          std::string text = value.text ? std::move(*value.text) : jsonText(value.object);
          return {{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})},
                  {"structuredContent", std::move(value.object)},
                  {"isError", false}};
        } else if constexpr (std::is_same_v<T, MCPToolOutcome::Image>) {
          return {{"content", json::array({{{"type", "image"}, {"data", base64(value.png)}, {"mimeType", "image/png"}},
                                           {{"type", "text"}, {"text", jsonText(value.object)}}})},
                  {"isError", false}};
        } else {
          return {{"content", json::array({{{"type", "text"}, {"text", value.text}}})}, {"isError", true}};
        }
      },
      outcome.value);
}

std::function<void(MCPToolOutcome)> MCPServer::toolCallCompletion(std::shared_ptr<AgentActivityLog> log,
                                                                  std::shared_ptr<MCPSession> session, std::string tool,
                                                                  std::string summary, double startUptime,
                                                                  std::function<void(json)> completion) {
  auto reported = std::make_shared<bool>(false);
  return [=](MCPToolOutcome outcome) {
    if (std::exchange(*reported, true)) return;
    double duration = std::max(0.0, Clock::shared()->uptime() - startUptime);
    bool ok = true;
    std::optional<std::string> message;
    if (const auto* image = std::get_if<MCPToolOutcome::Image>(&outcome.value)) {
      message = std::to_string(image->png.size()) + " bytes";
    } else if (const auto* failure = std::get_if<MCPToolOutcome::Failure>(&outcome.value)) {
      ok = false;
      message = failure->text;
    }
    log->record(session->clientName, tool, summary, ok, std::move(message), duration);
    completion(toolResult(std::move(outcome)));
  };
}

void MCPServer::callTool(const std::string& name, const json& arguments, const std::shared_ptr<MCPSession>& session,
                         std::function<void(json)> completion) {
  double start = Clock::shared()->uptime();
  std::string summary = AgentActivityLog::summarize(arguments);
  run(name, MCPToolArguments(arguments),
      toolCallCompletion(activityLog_, session, name, std::move(summary), start, std::move(completion)));
}

void MCPServer::run(const std::string& name, const MCPToolArguments& arguments, std::function<void(MCPToolOutcome)> done) {
  if (!host) return done(MCPToolOutcome::failure("The Sorvex window is not ready yet. Try again in a moment."));
  const AgentPolicy current = policy();
  const MCPTool* tool = MCPToolCatalog::tool(name);
  std::optional<MCPModuleTools::ModuleTool> moduleTool;
  if (!tool && modules) {
    moduleTool = modules->mcpTool(name);
    if (moduleTool) {
      if (!modules->isEnabled(moduleTool->module)) {
        return done(MCPToolOutcome::failure(name + " is not available: " + modules->displayName(moduleTool->module) +
                                            " is turned off in Settings \u203a Features."));
      }
      tool = &moduleTool->tool;
    }
  }
  if (tool && current.readOnly && tool->mutating) return done(MCPToolOutcome::failure(readOnlyRefusal(name)));
  ScriptPanelSide side = ScriptPanelSide::active;
  if (auto given = arguments.string("side")) {
    auto parsed = arguments.side();
    if (!parsed) {
      return done(MCPToolOutcome::failure("Invalid side \"" + *given + "\": use active, other, left or right."));
    }
    side = *parsed;
  }
  AgentAppState state = host->appState(0);
  const AgentPanelSnapshot& active = state.activePanel();
  std::string base = active.isVirtual ? homeDirectory().string() : active.cwd;
  if (!moduleTool) {
    auto context = std::make_shared<const MCPToolContext>(MCPToolContext{
        MCPToolCall(name, arguments, current, std::move(state), host, std::move(base)), side, std::move(done), modules,
        std::weak_ptr<const void>(alive_)});
    if (runPanelTool(name, context) || runReadingTool(name, context)) return;
    return context->done(MCPToolOutcome::failure("Unknown tool: " + name));
  }
  if (moduleTool) {
    if (auto handler = modules->mcpHandler(name)) {
      return handler(MCPToolCall(name, arguments, current, std::move(state), host, std::move(base)), std::move(done));
    }
  }
  done(MCPToolOutcome::failure("Unknown tool: " + name));
}

}  // namespace sorvex
