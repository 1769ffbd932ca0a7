// libFuzzer target: request lines as a client sends them, through the MCP server and its tools over
// the tests' host, in read-only mode so that no input can change a file. Every input is a batch of
// lines in one session (initialize first, when the input starts with it); each line must get at
// most one answer, and every answer must be one JSON-RPC line (an array of them for a batch).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "SorvexCore/Agent/AgentActivityLog.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPSession.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/TestAgentHost.h"

using namespace sorvex;
using sorvex::fuzz::require;

namespace {

// What lies in the hidden folder: no answer may carry either unless the request did.
constexpr const char* kHiddenBytes = "zq-hidden-bytes-7f3c";
constexpr std::string_view kHiddenName = "zq-hidden-name";

// Two panels over a small tree with a hidden folder, made once and removed when the run ends.
struct World {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("sorvex-fuzz-mcp-" + std::to_string(getpid()));
  std::shared_ptr<testing::TestAgentHost> host;
  std::shared_ptr<AgentActivityLog> log = std::make_shared<AgentActivityLog>(8);
  std::unique_ptr<MCPServer> server;

  World() {
    namespace fs = std::filesystem;
    fs::create_directories(root / "left/Hidden");
    fs::create_directories(root / "left/docs");
    fs::create_directories(root / "right");
    for (auto [path, text] : {std::pair{"left/a.txt", "alpha\nneedle\n"}, {"left/docs/b.md", "# Beta\n"},
                              {"left/Hidden/zq-hidden-name.txt", kHiddenBytes}}) {
      FILE* file = std::fopen((root / path).c_str(), "w");
      std::fputs(text, file);
      std::fclose(file);
    }
    setenv("HOME", (root / "left").c_str(), 1);
    host = std::make_shared<testing::TestAgentHost>(root / "left", root / "right", root / "Trash");
    host->userConfirms = false;
    host->answer = std::nullopt;
    server = std::make_unique<MCPServer>(host, log);
    auto policy = AgentPolicy(true, {(root / "left/Hidden").string()}, true);
    server->policyProvider = [policy] { return policy; };
  }
  ~World() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

// Tools whose run time grows with what lies outside the fixture (a search of "/", a shell) are not
// what this target is for; the server's own checks of them are.
bool walksOrRunsOutside(const nlohmann::json& request) {
  if (!request.is_object() || request.value("method", nlohmann::json()) != "tools/call") return false;
  auto params = request.value("params", nlohmann::json::object());
  if (!params.is_object()) return false;
  auto name = params.value("name", nlohmann::json());
  return name == "search_files" || name == "run_shell";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto session = std::make_shared<MCPSession>(1, "fuzz");
  std::size_t at = 0;
  for (int lines = 0; at < text.size() && lines < 16; ++lines) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    at = end + 1;
    if (walksOrRunsOutside(nlohmann::json::parse(line, nullptr, false))) continue;

    int answers = 0;
    bool done = false;
    world.server->handle(line, session, [&](std::optional<std::string> bytes) {
      ++answers;
      done = true;
      if (!bytes) return;
      require(bytes->find('\n') == std::string::npos || bytes->find('\n') == bytes->size() - 1,
              "an answer is one line");
      auto answer = nlohmann::json::parse(*bytes, nullptr, false);
      require(!answer.is_discarded(), "an answer is JSON");
      // A batch is answered by an array of answers.
      auto isAnswer = [](const nlohmann::json& one) { return one.is_object() && one.value("jsonrpc", "") == "2.0"; };
      require(answer.is_array() ? !answer.empty() && std::all_of(answer.begin(), answer.end(), isAnswer)
                                : isAnswer(answer),
              "an answer is JSON-RPC");
      for (std::string_view secret : {std::string_view(kHiddenBytes), kHiddenName}) {
        require(bytes->find(secret) == std::string::npos || line.find(secret) != std::string::npos,
                "nothing of the hidden folder comes out");
      }
    });
    require(runMainUntil([&] { return done; }, 5), "every line is answered or dropped in time");
    require(answers == 1, "one answer per line");
  }
  return 0;
}
