// libFuzzer target: plugin output through a real plugin connection. A child shell waits for the
// connection's three requests (so that all are pending), prints the input, then a closing notification, and copies what the
// connection writes back into a file. Every request of the plugin gets exactly one answer, in
// order, with its id and what the handler replied; responses settle the connection's requests once.
// Input: the line limit (first byte), then the plugin's output.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "SorvexCore/Foundation/JSONRPC.h"
#include "SorvexCore/Foundation/LineFramer.h"
#include "SorvexCore/Plugins/PluginConnection.h"

using namespace sorvex;
using sorvex::fuzz::require;
namespace fs = std::filesystem;
using Node = nlohmann::json;

namespace {

struct Fixture {
  fs::path root = fs::temp_directory_path() / ("sorvex-fuzz-plugin-output-" + std::to_string(getpid()));
  std::shared_ptr<DispatchQueue> callbacks = DispatchQueue::makeSerial("sorvex.fuzz.plugin");
  Fixture() { fs::create_directories(root); }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// What the connection handed over, filled on its queues.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  std::map<std::int64_t, int> completions;
  std::map<std::int64_t, PluginConnection::Result> results;
};

// What the handler replies to a plugin request: its params, or an error for a method starting "e".
PluginConnection::Result replyFor(const std::string& method, const JSONRPC::Dictionary& params) {
  if (method.starts_with("e")) return std::unexpected(PluginRPCError(-32001, "refused " + method));
  return Node(params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  static std::uint64_t run = 0;
  if (size < 1) return 0;
  const std::size_t limit = 96 + data[0] * 16;
  std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);

  const fs::path outputFile = fixture.root / "output";
  const fs::path answersFile = fixture.root / "answers";
  {
    std::ofstream out(outputFile, std::ios::binary | std::ios::trunc);
    out.write(output.data(), static_cast<std::streamsize>(output.size()));
  }
  fs::remove(answersFile);
  const std::string token = "end-" + std::to_string(getpid()) + "-" + std::to_string(++run);
  const std::string endLine = R"({"jsonrpc":"2.0","method":"fuzz/end","params":{"token":")" + token + "\"}}";

  PluginConnection::Launch launch{
      "/bin/sh",
      {"-c", "IFS= read -r one; IFS= read -r two; IFS= read -r three; cat \"$1\"; printf '\\n%s\\n' \"$2\"; exec cat >\"$3\"", "sh", outputFile.native(),
       endLine, answersFile.native()},
      {{"PATH", "/usr/bin:/bin"}},
      fixture.root};
  auto seen = std::make_shared<Seen>();
  auto connection = PluginConnection::make(launch, "Fuzz", *fixture.callbacks);
  connection->maxLineBytes = static_cast<std::int64_t>(limit);
  connection->onRequest = [](const std::string& method, const JSONRPC::Dictionary& params,
                             PluginConnection::Reply reply) { reply(replyFor(method, params)); };
  connection->onNotification = [seen, token](const std::string& method, const JSONRPC::Dictionary& params) {
    auto member = params.find("token");
    if (method != "fuzz/end" || member == params.end() || member->second != token) return;
    std::lock_guard lock(seen->mutex);
    seen->ended = true;
    seen->changed.notify_all();
  };
  connection->onStrayOutput = [](const std::string& line) {
    require(line.find('\n') == std::string::npos, "a stray line is one line");
  };
  require(connection->start().has_value(), "the child starts");
  for (int i = 0; i < 3; ++i) {
    auto id = connection->request("fuzz/ask", {{"n", i}}, std::nullopt, [seen, i](PluginConnection::Result result) {
      std::lock_guard lock(seen->mutex);
      ++seen->completions[i + 1];
      seen->results.insert_or_assign(i + 1, std::move(result));
    });
    require(id == i + 1, "ids count from 1");
  }

  // What the connection should see: the output framed under the same limit, then the closing line.
  std::vector<JSONRPC::Request> requests;
  std::map<std::int64_t, PluginConnection::Result> settled;
  // A line longer than the limit may end the child, depending on how the pipe cuts the output;
  // without one nothing may.
  bool fits = true;
  std::string all = std::string(output) + "\n";
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\n', start);
    fits = fits && end - start <= limit;
    std::string line;
    for (char c : std::string_view(all).substr(start, end - start)) {
      if (c != '\r') line += c;
    }
    start = end + 1;
    auto message = JSONRPC::parse(line);
    if (!message) continue;
    if (auto* request = std::get_if<JSONRPC::Request>(&*message)) {
      requests.push_back(*request);
    } else if (auto* response = std::get_if<JSONRPC::Response>(&*message)) {
      auto id = PluginConnection::intID(response->id);
      if (id && *id >= 1 && *id <= 3 && !settled.contains(*id)) settled.emplace(*id, PluginConnection::resultOf(*response));
    }
  }

  if (fits) {
    {
      std::unique_lock lock(seen->mutex);
      require(seen->changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen->ended; }),
              "the closing line arrives");
    }
    // The child ends by itself once its input closes; the grace only bounds a child that hangs,
    // and must outlast a slow start of its last command on a busy machine.
    connection->stop(20);
    require(connection->waitForRunEnd(20), "the child ends when its input closes");
    std::ifstream in(answersFile, std::ios::binary);
    std::vector<JSONRPC::Response> answers;
    for (std::string line; std::getline(in, line);) {
      auto message = JSONRPC::parse(line);
      require(message.has_value(), "the connection writes JSON-RPC");
      if (auto* response = std::get_if<JSONRPC::Response>(&*message)) answers.push_back(*response);
    }
    require(answers.size() == requests.size(), "one answer per request");
    for (std::size_t i = 0; i < answers.size(); ++i) {
      // Any id, not only the numbers and texts that sameID compares, comes back as it was.
      require(answers[i].id == requests[i].id, "answers in order, each with its request's id");
      auto expected = replyFor(requests[i].method, requests[i].params);
      auto got = PluginConnection::resultOf(answers[i]);
      require(got.has_value() == expected.has_value(), "the answer is what the handler replied");
      if (expected) require(*got == *expected, "the answer's result is the reply");
      if (!expected) require(got.error().message == expected.error().message, "the answer's error is the reply");
    }
    // The closing notification went through the callback queue after every settled completion.
    std::lock_guard lock(seen->mutex);
    for (auto& [id, result] : settled) {
      require(seen->completions[id] == 1, "a settled request completes once");
      auto& got = seen->results.at(id);
      require(got.has_value() == result.has_value(), "a request settles with the response");
      if (result) require(*got == *result, "a request settles with the response's result");
    }
  } else {
    // Either the closing line arrives or the connection ends the child.
    for (int waited = 0; waited < 2000; ++waited) {
      std::unique_lock lock(seen->mutex);
      if (seen->changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return seen->ended; })) break;
      lock.unlock();
      if (!connection->isRunning()) break;
    }
    connection->stop(0);
    require(connection->waitForRunEnd(20), "the child ends");
  }
  // Completions the run's end settled are still on the callback queue: counted here, not in the
  // next input.
  fixture.callbacks->sync([] {});
  std::lock_guard lock(seen->mutex);
  for (auto& [id, count] : seen->completions) require(count <= 1, "a request completes at most once");
  return 0;
}
