#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SorvexCore/Agent/MCPLineHandler.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPSocketServer.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Launcher.h"
#include "SorvexCore/Platform/Process.h"
#include "Support/TempDir.h"

// What the relay tests share: a small MCP line handler served in-process on a real socket, and
// a child process with its standard streams collected while the test drives the main queue.
namespace sorvex::testing {

inline constexpr double kWait = 30;

inline std::string compact(const nlohmann::json& node) {
  return *JSONWriter::write(node, JSONWriteOptions{.withoutEscapingSlashes = true});
}

// Answers "initialize", "tools/list" and "ping" the way an MCP server does, records every line
// it receives, and lets a test hold or shape answers.
class TestMCPHandler : public MCPLineHandler {
 public:
  void handle(std::string line, std::shared_ptr<MCPSession> session, Reply reply) override {
    lines.push_back(line);
    auto message = parseJSONObjectGraph(line, JSONTopLevel::objectOrArray);
    if (!message || !message->is_object()) {
      reply(std::nullopt);
      return;
    }
    const nlohmann::json& request = *message;
    std::string method = request.value("method", "");
    if (!request.contains("id")) {
      if (method == "notifications/initialized") session->initialized = true;
      reply(std::nullopt);
      return;
    }
    const nlohmann::json& id = request["id"];
    if (auto custom = answers.find(method); custom != answers.end()) {
      auto answer = custom->second(request);
      reply(answer ? std::optional<std::string>(*answer + "\n") : std::nullopt);
      return;
    }
    if (method == "hold") {
      held.push_back([reply, id](const nlohmann::json& result) {
        reply(compact({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}) + "\n");
      });
      return;
    }
    nlohmann::json result = nlohmann::json::object();
    if (method == "initialize") {
      auto params = request.value("params", nlohmann::json::object());
      session->clientName = params.value("clientInfo", nlohmann::json::object()).value("name", session->clientName);
      result = {{"protocolVersion", params.value("protocolVersion", std::string(MCPServer::latestProtocolVersion))},
                {"capabilities", {{"tools", nlohmann::json::object()}}},
                {"serverInfo", {{"name", "sorvex"}, {"version", std::string(MCPServer::serverVersion)}}}};
    } else if (method == "tools/list") {
      result = {{"tools",
                 {{{"name", "get_state"},
                   {"description", "The panels and what they show."},
                   {"inputSchema", {{"type", "object"}, {"properties", nlohmann::json::object()}}}}}}};
    } else if (method != "ping") {
      result = {{"method", method}};
    }
    reply(compact({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}) + "\n");
  }

  std::vector<std::string> lines;
  std::vector<std::function<void(const nlohmann::json&)>> held;
  // Answers by method: the JSON text of the answer line (without "\n"), or none.
  std::map<std::string, std::function<std::optional<std::string>(const nlohmann::json&)>> answers;
};

// A running child with pipes on its standard streams, read on threads of their own.
class Child {
 public:
  Child(const std::filesystem::path& program, std::vector<std::string> arguments,
        std::map<std::string, std::string> environment, const std::filesystem::path& directory = {}) {
    ProcessOptions options;
    options.executable = program;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    options.directory = directory;
    auto spawned = Process::spawn(options);
    if (!spawned) throw std::runtime_error(spawned.error().description());
    process_ = std::move(*spawned);
    input_ = process_->takeStandardInput();
    out_ = PipeReader::start(process_->takeStandardOutput(),
                             [this](std::string chunk) {
                               if (chunk.empty()) out_ended_ = true;
                               collect(out_text_, chunk);
                             })
               .value();
    err_ = PipeReader::start(process_->takeStandardError(), [this](std::string chunk) { collect(err_text_, chunk); })
               .value();
  }
  ~Child() {
    process_->signal(SIGKILL);
    process_->wait();
    out_.reset();
    err_.reset();
  }

  void write(std::string_view data) { ASSERT_TRUE(writeAll(input_.get(), data)); }
  void closeInput() { input_.reset(); }

  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_text_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_text_;
  }
  std::size_t outBytes() const {
    std::lock_guard lock(mutex_);
    return out_text_.size();
  }
  std::vector<std::string> outLines() const {
    std::vector<std::string> lines;
    std::string text = out();
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  bool isRunning() const { return process_->isRunning(); }
  std::optional<ProcessStatus> status() const { return process_->status(); }
  // Asks the child to end (SIGTERM); the destructor kills what is left.
  void terminate() {
    process_->signal(SIGTERM);
    waitForExit(10);
  }
  pid_t pid() const { return process_->pid(); }

  // Drives the main queue (where the in-process server answers) until the condition holds.
  bool waitUntil(const std::function<bool()>& condition, double seconds = kWait) {
    return runMainUntil(condition, seconds);
  }
  bool waitForLines(std::size_t count) {
    return waitUntil([&] { return outLines().size() >= count; });
  }
  // Also waits for the reader to reach the end of the output: a child may exit while a large
  // answer is still in the pipe.
  std::optional<ProcessStatus> waitForExit(double seconds = kWait) {
    waitUntil([&] { return !isRunning() && out_ended_.load(); }, seconds);
    return status();
  }

 private:
  void collect(std::string& into, const std::string& chunk) {
    std::lock_guard lock(mutex_);
    into += chunk;
  }

  std::shared_ptr<Process> process_;
  OwnedFD input_;
  mutable std::mutex mutex_;
  std::string out_text_;
  std::string err_text_;
  std::atomic<bool> out_ended_ = false;
  std::unique_ptr<PipeReader> out_;
  std::unique_ptr<PipeReader> err_;
};

// A stand-in for the file manager's agent socket that a test drives byte by byte: it accepts one
// connection at a time, reads lines, writes any bytes, and can drop the connection in the middle
// of a line or stop listening altogether.
class StandInApp {
 public:
  explicit StandInApp(const std::filesystem::path& path) : path_(path) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_, 4) != 0) {
      throw std::runtime_error("cannot listen on " + path.native());
    }
  }
  ~StandInApp() {
    closeConnection();
    stopListening();
  }

  // Waits for the relay to connect.
  bool accept() {
    pollfd ready{listen_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(kWait * 1000)) != 1) return false;
    connection_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    buffer_.clear();
    return connection_ >= 0;
  }
  // The next line from the relay, without its line feed; none when the connection ended first.
  std::optional<std::string> readLine() {
    while (true) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // Reads and drops the next line, however long; false when the connection ended first.
  bool skipLine() {
    while (true) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        buffer_.erase(0, end + 1);
        return true;
      }
      buffer_.clear();
      if (!fill()) return false;
    }
  }
  // Reads until at least `count` bytes have come (or the connection ended).
  std::size_t readBytes(std::size_t count) {
    while (buffer_.size() < count && fill()) {
    }
    return buffer_.size();
  }
  void write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(connection_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The app dies: the connection closes wherever the bytes stand.
  void closeConnection() {
    if (connection_ >= 0) ::close(connection_);
    connection_ = -1;
  }
  void stopListening() {
    if (listen_ >= 0) {
      ::close(listen_);
      ::unlink(path_.c_str());
    }
    listen_ = -1;
  }

 private:
  bool fill() {
    char chunk[65536];
    pollfd ready{connection_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(kWait * 1000)) != 1) return false;
    ssize_t n = ::read(connection_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  std::filesystem::path path_;
  int listen_ = -1;
  int connection_ = -1;
  std::string buffer_;
};

// agent-test-host serving the real MCP server on `socket`; running once it has printed "ready".
class AgentHostProgram {
 public:
  AgentHostProgram(const std::filesystem::path& socket, const std::filesystem::path& left,
                   const std::filesystem::path& right, std::vector<std::string> extraArguments = {})
      : child_(binaryPath("agent-test-host"), arguments(socket, left, right, std::move(extraArguments)),
               processEnvironment()) {}

  // True once the host listens.
  bool waitUntilReady() {
    return child_.waitUntil([&] { return child_.out().starts_with("ready\n") || !child_.isRunning(); }) &&
           child_.isRunning();
  }
  std::string err() const { return child_.err(); }

 private:
  static std::vector<std::string> arguments(const std::filesystem::path& socket, const std::filesystem::path& left,
                                            const std::filesystem::path& right, std::vector<std::string> extra) {
    std::vector<std::string> all = {"--socket", socket.native(), "--left", left.native(), "--right", right.native()};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  Child child_;
};

// The environment of a child: ours, with these changes (none removes a variable).
inline std::map<std::string, std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
  auto environment = processEnvironment();
  for (const auto& [name, value] : changes) {
    if (value) {
      environment[name] = *value;
    } else {
      environment.erase(name);
    }
  }
  return environment;
}

// Node.js and the folder of the official SDK client's scripts, or why they cannot run here.
struct SDKClient {
  std::filesystem::path node;
  std::filesystem::path folder;
};

inline std::expected<SDKClient, std::string> sdkClient() {
  auto node = findProgramOnPath("node");
  if (!node) return std::unexpected("Node.js is needed (scripts/setup-test-deps installs it)");
  std::filesystem::path folder = sourcePath("tests/MCPRelay/mcp-client");
  if (!std::filesystem::exists(folder / "node_modules/@modelcontextprotocol/sdk/package.json")) {
    return std::unexpected("the MCP SDK is not installed: run scripts/setup-test-deps");
  }
  return SDKClient{*node, folder};
}

}  // namespace sorvex::testing
