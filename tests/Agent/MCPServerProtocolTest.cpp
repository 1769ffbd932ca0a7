/*
 * Feeds raw JSON-RPC lines to an MCPServer and compares its replies, many of them byte for byte,
 * while a test host stands in for the application. The fixture's send hands one line to the server
 * and runs the main queue until the reply callback fires; request wraps a method and its params in
 * an envelope for send, and call wraps request for tools/call. Server and test share the host, the
 * activity log and the session, so a case can also check what a line did besides its answer: calls
 * that reached the host, entries logged, fields set on the session.
 */
#include <gtest/gtest.h>

#include "SorvexCore/Agent/AgentActivityLog.h"
#include "SorvexCore/Agent/MCPGuidance.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPToolCatalog.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "Support/MainQueue.h"
#include "Support/TempDir.h"
#include "Support/TestAgentHost.h"

namespace sorvex {
namespace {

using nlohmann::json;
using testing::TestAgentHost;

// The members are built in the order they are declared: the host takes its paths from dir, and the
// server takes the host and the log, so they must stay in this order.
class MCPServerProtocolTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::shared_ptr<TestAgentHost> host =
      std::make_shared<TestAgentHost>(dir.mkdir("left"), dir.mkdir("right"), dir / "Trash");
  std::shared_ptr<AgentActivityLog> log = std::make_shared<AgentActivityLog>(500);
  MCPServer server{host, log};
  // The name "client 3" is what the log shows until an initialize request brings a client name of
  // its own.
  std::shared_ptr<MCPSession> session = std::make_shared<MCPSession>(3, "client 3");

  // Every reply of one line, which must come exactly once: at once, or, for what is judged off the
  // main queue (a tool's call, a panel's resource), while the main queue runs.
  std::optional<std::string> send(const std::string& line) {
    // Shared with the callback rather than kept on the stack, so a reply that arrives after send
    // has given up waiting still writes to live memory.
    struct Replies {
      int count = 0;
      std::optional<std::string> answer;
    };
    auto replies = std::make_shared<Replies>();
    server.handle(line, session, [replies](std::optional<std::string> bytes) {
      // Counted also when the callback brings nothing: a notification or a blank line ends the
      // wait through the count, since its answer stays empty.
      ++replies->count;
      replies->answer = std::move(bytes);
    });
    EXPECT_TRUE(runMainUntil([&] { return replies->count > 0; }, testing::kPatience)) << line;
    EXPECT_EQ(replies->count, 1) << line;
    return replies->answer;
  }

  // Gives a null value when the line got no answer, so that a lookup such as ["result"] on it
  // yields null and the expectation fails instead of the parser throwing.
  json request(const std::string& method, const json& params, const json& id = 1) {
    auto answer = send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    return answer ? json::parse(*answer) : json();
  }

  // A tool's own refusal is found here, as a result with isError true. A protocol error, such as
  // an unknown tool, sits under "error" instead and makes this null.
  json call(const std::string& tool, const json& arguments) {
    return request("tools/call", {{"name", tool}, {"arguments", arguments}})["result"];
  }
};

// An id comes back as the client wrote it, also one that no 64-bit integer holds.
TEST_F(MCPServerProtocolTest, IDsComeBackExactlyAsWritten) {
  // The first id is 2^64 + 1 and the second -(2^65 + 1), which a double would round; 1.50 and 1e2
  // would lose their spelling if they were parsed and written again.
  for (const char* id : {"18446744073709551617", "-36893488147419103233", "1.50", "1e2", "7", "\"x\""}) {
    auto answer = send(R"({"jsonrpc":"2.0","method":"ping","id":)" + std::string(id) + "}");
    ASSERT_TRUE(answer) << id;
    // The reply's keys are in alphabetical order whatever order the request had, and one newline
    // ends the line.
    EXPECT_EQ(*answer, R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{}})" "\n");
  }
  // In a batch, beside an error and an id written in a plain way.
  auto batch = send(R"([{"jsonrpc":"2.0","method":"ping","id":18446744073709551617},)"
                    R"({"jsonrpc":"2.0","id":2.50},{"jsonrpc":"2.0","method":"ping","id":3}])");
  ASSERT_TRUE(batch);
  // A batch is answered by one line: an array in the order of the requests, with a single newline
  // after the whole.
  EXPECT_EQ(*batch, R"([{"id":18446744073709551617,"jsonrpc":"2.0","result":{}},)"
                    R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":2.50,"jsonrpc":"2.0"},)"
                    R"({"id":3,"jsonrpc":"2.0","result":{}}])" "\n");
}

// Each line is paired with its exact reply. The session, host and log are the same for the whole
// table, so the checks after the loop speak for all of its lines together.
TEST_F(MCPServerProtocolTest, Lines) {
  // The answer to a batch element that is no object, such as the 5 beside a ping; the rest of the
  // batch is still answered.
  const std::string invalid = R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
  // Stands for broken JSON and also for a lone scalar: 5, "ping" and null parse well, yet they get
  // this error.
  const std::string parseError = R"({"error":{"code":-32700,"message":"Parse error: not valid JSON"},"id":null,"jsonrpc":"2.0"})";
  struct Case {
    std::string line;
    // Written without the newline, which the loop adds; nullopt means that the callback must come
    // and bring nothing.
    std::optional<std::string> reply;
  };
  // Nothing is answered for blank lines, for responses (a result or an error without a method) and
  // for notifications. A batch leaves its notifications out: ping 1, a notification and ping 2
  // give two replies, and a batch of notifications alone gives none, not an empty array. A null id
  // beside a method counts as a notification, but an object with neither id nor method is an error
  // under a null id.
  const Case cases[] = {
      {"", std::nullopt},
      {"\r", std::nullopt},
      {" \t \r", std::nullopt},
      {"5", parseError},
      {"\"ping\"", parseError},
      {"null", parseError},
      {"{\"id\":", parseError},
      {"[]", R"({"error":{"code":-32600,"message":"Invalid Request: empty batch"},"id":null,"jsonrpc":"2.0"})"},
      {R"([5, {"jsonrpc":"2.0","id":3,"method":"ping"}])", "[" + invalid + R"(,{"id":3,"jsonrpc":"2.0","result":{}}])"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
       R"([{"id":1,"jsonrpc":"2.0","result":{}},{"id":2,"jsonrpc":"2.0","result":{}}])"},
      {R"([{"jsonrpc":"2.0","method":"notifications/progress"},{"jsonrpc":"2.0","method":"ping"}])", std::nullopt},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"x"}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":7})", R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0"})", R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":null,"jsonrpc":"2.0"})"},
      // Any id but null makes a request, answered under that id.
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", R"({"id":[1],"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":{ "a" : 1 },"method":"bogus"})",
       R"({"error":{"code":-32601,"message":"Method not found: bogus"},"id":{ "a" : 1 },"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", R"({"id":true,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":[7]})", R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":[7],"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"Method not found: notifications/initialized"},"id":9,"jsonrpc":"2.0"})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a/b\",\"method\":\"ping\"}\r", R"({"id":"a/b","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping","params":[1]})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"7","method":"bogus"})", R"({"error":{"code":-32601,"message":"Method not found: bogus"},"id":"7","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_state"}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"GET_STATE"}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: GET_STATE. Call tools/list for the available tools."},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":5}})",
       R"({"error":{"code":-32602,"message":"Invalid params: tools/call needs a tool name"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/templates/list"})", R"({"id":5,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})"},
  };
  for (const auto& c : cases) {
    auto reply = send(c.line);
    if (c.reply) {
      // Asserted, not expected, because the next line dereferences the reply.
      ASSERT_TRUE(reply) << c.line;
      EXPECT_EQ(*reply, *c.reply + "\n") << c.line;
    } else {
      EXPECT_EQ(reply, std::nullopt) << c.line;
    }
  }
  EXPECT_FALSE(session->initialized);  // only the notification marks it, not the request
  EXPECT_EQ(log->count(), 0u);         // the tools/call notification ran nothing
  // The tools/call lines of the table were a notification, an unknown tool and a name that is no
  // string; none of them may get as far as the host.
  EXPECT_TRUE(host->calls.empty());
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_TRUE(session->initialized);
}

TEST_F(MCPServerProtocolTest, Initialize) {
  struct Case {
    json params;
    std::string version;
  };
  // A version the server knows is given back as asked. For 1999-01-01, for the number 5 and for no
  // version at all the answer is 2025-06-18, and the handshake goes on instead of failing.
  for (const auto& c : {Case{{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
                        Case{{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
                        Case{{{"protocolVersion", "1999-01-01"}}, "2025-06-18"},
                        Case{{{"protocolVersion", 5}}, "2025-06-18"}, Case{json::object(), "2025-06-18"}}) {
    json result = request("initialize", c.params)["result"];
    EXPECT_EQ(result["protocolVersion"], c.version);
    // The session keeps the version that was agreed on, not the one asked for.
    EXPECT_EQ(session->protocolVersion, c.version);
  }
  // An empty client name does not replace the one the session was made with, and an absent version
  // is stored as an empty string.
  json result = request("initialize", {{"clientInfo", {{"name", ""}}}})["result"];
  EXPECT_EQ(session->clientName, "client 3");
  EXPECT_EQ(session->clientVersion, "");
  EXPECT_EQ(result["serverInfo"], (json{{"name", "sorvex"}, {"title", "Sorvex"}, {"version", "1.0.0"}}));
  EXPECT_EQ(result["capabilities"], json::parse(R"({"tools":{"listChanged":true},"resources":{"subscribe":false,"listChanged":false},"prompts":{"listChanged":false}})"));
  // With no policyProvider set, the instructions are those of a policy that is not read-only and
  // hides no folders.
  EXPECT_EQ(result["instructions"], MCPGuidance::instructions(AgentPolicy(false, {}, true)));

  request("initialize", {{"clientInfo", {{"name", "sdk"}, {"version", "2.1"}}}});
  EXPECT_EQ(session->clientName, "sdk");
  EXPECT_EQ(session->clientVersion, "2.1");
  // A blank name is taken, unlike an empty one. A version that is no string clears the 2.1 stored
  // by the request before.
  request("initialize", {{"clientInfo", {{"name", " "}, {"version", 3}}}});
  EXPECT_EQ(session->clientName, " ");
  EXPECT_EQ(session->clientVersion, "");

  // Set on a server that has already answered: the provider is asked when a request comes, so the
  // next initialize follows the new policy.
  server.policyProvider = [this] { return AgentPolicy(true, {(dir / "a").string(), (dir / "b").string()}, true); };
  std::string text = request("initialize", json::object())["result"]["instructions"];
  // The folders here differ from the provider's on purpose. The texts are still equal, so the
  // instructions tell how many folders are hidden and not which.
  EXPECT_EQ(text, MCPGuidance::instructions(AgentPolicy(true, {"/a", "/b"}, true)));
  EXPECT_NE(text.find("READ-ONLY MODE"), std::string::npos);
  EXPECT_NE(text.find("2 folders from AI agents"), std::string::npos);
}

TEST_F(MCPServerProtocolTest, ToolsListIsTheCatalogue) {
  // Both sides are compared as parsed JSON, so spacing and key order in the golden file do not
  // matter, but the order of the tools does. A change to the catalogue needs the same change
  // there.
  json golden = json::parse(testing::readFile(testing::sourcePath("tests/Agent/tools-list.json")));
  EXPECT_EQ(request("tools/list", json::object())["result"]["tools"], golden);
  EXPECT_EQ(MCPServer::toolsListChangedNotification(), "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n");
}

TEST_F(MCPServerProtocolTest, FrameRefusesBeforeTouchingTheHost) {
  auto text = [](const json& result) { return result["content"][0]["text"].get<std::string>(); };
  server.policyProvider = [] { return AgentPolicy(true, {}, true); };
  // Two things are wrong here, the mode and the side. The read-only refusal is the one that comes,
  // so that check must stay before the one of the side.
  json refused = call("copy_files", {{"paths", {"a"}}, {"side", "sideways"}});
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(text(refused), MCPServer::readOnlyRefusal("copy_files"));
  // A reading tool passes the read-only check and fails on its side: the trailing blank is not
  // trimmed away.
  EXPECT_EQ(text(call("get_state", {{"side", "right "}})), "Invalid side \"right \": use active, other, left or right.");
  EXPECT_TRUE(host->calls.empty());

  // A side that passes reaches the snapshot; the missing name stops the tool there.
  for (const json& side : {json("RIGHT"), json(""), json("  "), json(nullptr)}) {
    // Emptied in each round, so that the check below sees the calls of this side alone.
    host->calls.clear();
    json result = call("set_cursor", {{"side", side}});
    EXPECT_EQ(text(result), "Missing required argument `name`.") << side;
    // The 0 is the number of entries asked for: the snapshot taken for the call itself lists none.
    EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});
  }

  // One refused copy, one bad side and four calls without a name: refusals are logged just as
  // successes are.
  ASSERT_EQ(log->count(), 6u);
  auto first = log->entries().front();
  EXPECT_EQ(first.client, "client 3");
  EXPECT_EQ(first.tool, "copy_files");
  // The log writes arguments as key=value in key order, each value as compact JSON.
  EXPECT_EQ(first.arguments, R"(paths=["a"] side="sideways")");
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.message, MCPServer::readOnlyRefusal("copy_files"));

  // This server has no policyProvider, as the read-only one was set on the fixture's server, so
  // copy_files gets past the mode and fails on the null host.
  MCPServer hostless(nullptr, log);
  int replies = 0;
  hostless.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"copy_files"}})", session,
                  [&](std::optional<std::string> line) {
                    ++replies;
                    EXPECT_EQ(json::parse(*line)["result"]["content"][0]["text"],
                              "The Sorvex window is not ready yet. Try again in a moment.");
                  });
  // The main queue was not run since the call, so this reply came before handle returned.
  EXPECT_EQ(replies, 1);
}

TEST_F(MCPServerProtocolTest, ToolCallCompletion) {
  std::vector<json> results;
  // The completion turns an outcome into both the client's result and the log entry, so one call
  // of it must do each exactly once.
  auto done = MCPServer::toolCallCompletion(log, session, "screenshot", "x=1", Clock::shared()->uptime(),
                                            [&](json result) { results.push_back(std::move(result)); });
  session->clientName = "renamed";  // the name when the outcome arrives counts
  // The length is given because these are bytes, not text. Six bytes make eight base64 characters
  // without padding, iVBORw0K.
  done(MCPToolOutcome::image(std::string("\x89PNG\r\n", 6), json{{"width", 2}}));
  // The first outcome wins: this second one reaches neither the client nor the log.
  done(MCPToolOutcome::failure("twice"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (json{{"content", {{{"type", "image"}, {"data", "iVBORw0K"}, {"mimeType", "image/png"}},
                                           {{"type", "text"}, {"text", R"({"width":2})"}}}},
                              {"isError", false}}));
  ASSERT_EQ(log->count(), 1u);
  auto entry = log->entries()[0];
  EXPECT_EQ(entry.client, "renamed");
  EXPECT_EQ(entry.arguments, "x=1");
  EXPECT_TRUE(entry.ok);
  // An image is logged by its size, not by its data.
  EXPECT_EQ(entry.message, "6 bytes");
  EXPECT_GE(entry.duration, 0.0);

  json object = {{"b", "/x"}, {"a", 1}};
  // A JSON outcome carries its object twice, as text with sorted keys and as structuredContent; a
  // text given with it, as in the next check, replaces only the former.
  EXPECT_EQ(MCPServer::toolResult(MCPToolOutcome::json(object)),
            (json{{"content", {{{"type", "text"}, {"text", R"({"a":1,"b":"/x"})"}}}}, {"structuredContent", object}, {"isError", false}}));
  EXPECT_EQ(MCPServer::toolResult(MCPToolOutcome::json(object, "Done.")),
            (json{{"content", {{{"type", "text"}, {"text", "Done."}}}}, {"structuredContent", object}, {"isError", false}}));
  EXPECT_EQ(MCPServer::toolResult(MCPToolOutcome::failure("No.")),
            (json{{"content", {{{"type", "text"}, {"text", "No."}}}}, {"isError", true}}));
  auto plain = MCPServer::toolCallCompletion(log, session, "get_state", "", Clock::shared()->uptime(), [](json) {});
  plain(MCPToolOutcome::json(object));
  EXPECT_EQ(log->entries().back().message, std::nullopt);
}

TEST_F(MCPServerProtocolTest, Resources) {
  // Gives the whole reply, not just its result, because the cases look at errors as well.
  auto read = [&](const std::string& uri) { return request("resources/read", {{"uri", uri}}); };
  EXPECT_EQ(request("resources/list", json::object())["result"]["resources"].size(), 6u);
  // URIs are matched exactly: upper case, an unknown side and a trailing slash are each not found.
  for (const char* uri : {"sorvex://STATE", "sorvex://panel/middle", "sorvex://state/"}) {
    EXPECT_EQ(read(uri)["error"], (json{{"code", -32002}, {"message", std::string("Resource not found: ") + uri}}));
  }
  EXPECT_EQ(request("resources/read", {{"uri", 5}})["error"]["message"], "Invalid params: resources/read needs a uri");
  EXPECT_EQ(request("resources/read", json::object())["error"]["code"], -32602);

  dir.write("left/a.txt", "x");
  json contents = read("sorvex://state")["result"]["contents"];
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0]["uri"], "sorvex://state");
  EXPECT_EQ(contents[0]["mimeType"], "application/json");
  // The resource's text is JSON inside a JSON string, so it needs a second parse.
  json state = json::parse(contents[0]["text"].get<std::string>());
  EXPECT_EQ(state["left"]["cwd"], (dir / "left").string());
  EXPECT_EQ(state["left"]["entries"][0]["name"], "a.txt");
  // A resource takes no max_entries, so the server asks the host for 2,000 entries.
  EXPECT_EQ(host->calls.back(), "appState 2000");
  json right = json::parse(read("sorvex://panel/right")["result"]["contents"][0]["text"].get<std::string>());
  EXPECT_EQ(right["side"], "right");

  for (int i = 0; i < 25; ++i) log->record("c", "t" + std::to_string(i), "", true, std::nullopt, 0);
  json activity = json::parse(read("sorvex://activity")["result"]["contents"][0]["text"].get<std::string>())["activity"];
  ASSERT_EQ(activity.size(), 20u);
  // Of the 25 records the last 20 are told, oldest first: 25 - 20 = 5, so t5 leads and t24 ends.
  EXPECT_EQ(activity[0]["tool"], "t5");
  EXPECT_EQ(activity[19]["tool"], "t24");

  // Without a host a read still succeeds as a request: state and panel carry the error inside
  // their text, while commands and themes are empty lists.
  server.host = nullptr;
  auto text = [&](const std::string& uri) { return read(uri)["result"]["contents"][0]["text"].get<std::string>(); };
  EXPECT_EQ(text("sorvex://state"), R"({"error":"Sorvex window is not ready"})");
  EXPECT_EQ(text("sorvex://panel/left"), R"({"error":"Sorvex window is not ready"})");
  EXPECT_EQ(text("sorvex://commands"), R"({"commands":[]})");
  EXPECT_EQ(text("sorvex://themes"), R"({"themes":[]})");
}

TEST_F(MCPServerProtocolTest, Prompts) {
  json list = request("prompts/list", json::object())["result"]["prompts"];
  ASSERT_EQ(list.size(), 3u);
  for (const auto& prompt : list) EXPECT_EQ(prompt["arguments"][0]["required"], false);
  EXPECT_EQ(request("prompts/get", json::object())["error"]["message"], "Invalid params: prompts/get needs a name");
  // Prompt names are matched with their case, and the message repeats the name as the client wrote
  // it.
  EXPECT_EQ(request("prompts/get", {{"name", "Find_Large_Files"}})["error"]["message"], "Unknown prompt: Find_Large_Files");
  // The path goes into the text untrimmed, hence the two blanks on either side of ~/x.
  json answer = request("prompts/get", {{"name", "summarize_folder"}, {"arguments", {{"path", " ~/x "}}}})["result"];
  EXPECT_TRUE(answer["messages"][0]["content"]["text"].get<std::string>().starts_with("Summarize the folder  ~/x  for me."));
  // A path of blanks and a no-break space counts as none, and the prompt falls back to the open
  // folder.
  json blank = request("prompts/get", {{"name", "summarize_folder"}, {"arguments", {{"path", " \u00a0 "}}}})["result"];
  EXPECT_TRUE(blank["messages"][0]["content"]["text"].get<std::string>().starts_with("Summarize the folder open in"));
}

}  // namespace
}  // namespace sorvex
