// A minimal MCP client for bench/agent_tools.sh: starts sorvex-mcp (which relays to the agent
// socket named by SORVEX_MCP_SOCKET), initialises, and then either
//   list PATH   lists a folder with list_panel (2000 entries at most) and prints the result text;
//   read PATH   walks a file with read_text (262,144 bytes a call) and prints the text.
// Prints the number of tool calls to standard error.

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "SorvexCore/Platform/Process.h"
#include "BuildSupervisor.h"

namespace {

using nlohmann::json;
using namespace sorvex;

// Drives one MCP server process over its standard streams, one JSON message per line. The reader's
// callback appends output to a shared buffer under a mutex, and a request writes its line and then
// sleeps until the buffer holds a full line. The main function performs the handshake first, then
// makes its tool calls strictly one after another. Failures travel as exceptions to the single
// handler there, which turns them into exit status 1.
class Relay {
 public:
  explicit Relay(const std::string& program) {
    ProcessOptions options;
    options.executable = program;
    options.standardError = ProcessStream::inherit;
    auto spawned = Process::spawn(options);
    if (!spawned) throw std::runtime_error(spawned.error().description());
    process_ = *spawned;
    input_ = process_->takeStandardInput();
    reader_ = PipeReader::start(process_->takeStandardOutput(), [this](std::string chunk) {
                std::lock_guard lock(mutex_);
                // An empty chunk stands for the end of output; recording it wakes a waiting
                // request that would otherwise never return.
                if (chunk.empty()) ended_ = true;
                buffer_ += chunk;
                arrived_.notify_all();
              }).value();
  }
  ~Relay() {
    // The input is given up before the wait, so that a server reading until end of input can leave
    // by itself.
    input_.reset();
    process_->wait(10);
  }

  // Takes the next line as the answer without comparing its id, so a second request may start only
  // after the first has returned.
  json request(int id, const std::string& method, json params) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    std::unique_lock lock(mutex_);
    // Only bytes not searched yet are searched, and the line is parsed where it lies.
    std::size_t end = std::string::npos;
    // With 4 bytes buffered and no newline, scanned_ becomes 4; if 3 more arrive with the newline
    // at index 5, the search resumes at 4 and finds it.
    arrived_.wait(lock, [&] {
      end = buffer_.find('\n', scanned_);
      scanned_ = buffer_.size();
      return ended_ || end != std::string::npos;
    });
    // Tests the newline, not ended_, so a complete last answer is still returned after the output
    // has ended.
    if (end == std::string::npos) throw std::runtime_error("sorvex-mcp ended");
    json answer = json::parse(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end));
    buffer_.erase(0, end + 1);
    // Bytes left after the erased line have moved to the front and may already hold a newline, so
    // searching restarts at 0.
    scanned_ = 0;
    return answer;
  }
  void send(const json& message) {
    if (!writeAll(input_.get(), message.dump() + "\n")) throw std::runtime_error("cannot write to sorvex-mcp");
  }

 private:
  std::shared_ptr<Process> process_;
  OwnedFD input_;
  std::unique_ptr<PipeReader> reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

json callTool(Relay& relay, int id, const std::string& name, json arguments) {
  json answer = relay.request(id, "tools/call", {{"name", name}, {"arguments", std::move(arguments)}});
  // A reply without "result" makes at() throw; a tool's own failure arrives inside the result and
  // is checked next.
  const json& result = answer.at("result");
  if (result.value("isError", false)) throw std::runtime_error(result["content"][0].value("text", "tool failed"));
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: agent_tools_harness SORVEX_MCP list|read PATH\n";
    return 2;
  }
  const std::string mode = argv[2];
  const std::string path = argv[3];
  try {
    Relay relay(argv[1]);
    relay.request(0, "initialize",
                  {{"protocolVersion", "2025-06-18"},
                   {"capabilities", json::object()},
                   {"clientInfo", {{"name", "agent_tools_harness"}, {"version", "1"}}}});
    // A notification has no id and gets no answer, so waiting for one through request() would
    // block.
    relay.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    int calls = 0;
    if (mode == "list") {
      auto result = callTool(relay, ++calls, "list_panel", {{"path", path}, {"max_entries", 2000}});
      std::fwrite(result["content"][0]["text"].get_ref<const std::string&>().data(), 1,
                  result["content"][0]["text"].get_ref<const std::string&>().size(), stdout);
    } else if (mode == "read") {
      std::int64_t offset = 0;
      for (bool eof = false; !eof;) {
        auto result = callTool(relay, ++calls, "read_text", {{"path", path}, {"offset", offset}, {"max_bytes", 262144}});
        const json& chunk = result["structuredContent"];
        const auto& text = chunk["text"].get_ref<const std::string&>();
        std::fwrite(text.data(), 1, text.size(), stdout);
        // The server's next_offset sets where the next call starts, rather than a sum of the text
        // lengths received.
        offset = chunk["next_offset"];
        eof = chunk["eof"];
      }
    } else {
      std::cerr << "unknown mode " << mode << '\n';
      return 2;
    }
    std::cerr << calls << '\n';
  } catch (const std::exception& error) {
    std::cerr << "agent_tools_harness: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
