// libFuzzer target: plugin output as the connection reads it. The input is cut into chunks, framed
// into lines under a small limit, and every line handled as the connection handles it; answers are
// written back and must read back as what was meant.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "SorvexCore/Foundation/JSONRPC.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Foundation/LineFramer.h"
#include "SorvexCore/Plugins/PluginConnection.h"

using namespace sorvex;
using Node = nlohmann::json;

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// One written message: a single line ending in one line feed that reads back.
JSONRPC::Message roundTrip(const Node& message) {
  auto line = JSONRPC::encode(message);
  require(line.has_value(), "messages built from parsed values can be written");
  require(!line->empty() && line->back() == '\n', "a line ends in a line feed");
  require(line->find('\n') == line->size() - 1, "one line feed only");
  auto read = JSONRPC::parse(std::string_view(*line).substr(0, line->size() - 1));
  require(read.has_value(), "a written message reads back");
  return *read;
}

void handle(std::string_view raw) {
  std::string line;
  for (char c : raw) {
    if (c != '\r') line += c;
  }
  if (line.empty()) return;
  auto message = JSONRPC::parse(line);
  if (!message) {
    (void)unicode::isValidUTF8(line);
    return;
  }
  if (auto* response = std::get_if<JSONRPC::Response>(&*message)) {
    (void)PluginConnection::intID(response->id);
    auto result = PluginConnection::resultOf(*response);
    if (!result) require(!result.error().message.empty() || response->error->contains("message"), "error text");
  } else if (auto* request = std::get_if<JSONRPC::Request>(&*message)) {
    auto answer = roundTrip(JSONRPC::response(request->id, Node(request->params)));
    auto* back = std::get_if<JSONRPC::Response>(&answer);
    // Any id, not only the numbers and texts that sameID compares, comes back as it was.
    require(back && back->id == request->id, "an answer keeps the request's id");
    auto failure = roundTrip(JSONRPC::errorResponse(request->id, -32601, "Method not found: " + request->method));
    require(std::holds_alternative<JSONRPC::Response>(failure), "an error answer is a response");
  } else {
    auto& notification = std::get<JSONRPC::Notification>(*message);
    auto again = roundTrip(JSONRPC::notification(notification.method, notification.params));
    auto* back = std::get_if<JSONRPC::Notification>(&again);
    require(back && back->method == notification.method, "a notification keeps its method");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the line limit, the second the chunk sizes.
  const std::size_t limit = 1 + data[0] * 16;
  std::uint32_t state = data[1] | 1u;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);

  LineFramer framer(limit);
  std::string seen;        // every line handed over, each with its line feed
  std::size_t consumed = 0;
  bool overflowed = false;
  while (!rest.empty()) {
    state = state * 1103515245u + 12345u;
    std::size_t chunk = std::min<std::size_t>(rest.size(), 1 + (state >> 16) % 97);
    bool fits = framer.append(rest.substr(0, chunk), [&](std::string_view line) {
      require(line.find('\n') == std::string_view::npos, "no line feed inside a line");
      seen.append(line).push_back('\n');
      handle(line);
    });
    overflowed = overflowed || !fits;
    require(framer.pendingBytes() <= limit, "what waits stays within the limit");
    consumed += chunk;
    rest.remove_prefix(chunk);
  }
  if (!overflowed) {
    // Without an overflow nothing is lost: lines and the waiting rest are the whole input.
    std::string_view all(reinterpret_cast<const char*>(data) + 2, consumed);
    require(seen.size() + framer.pendingBytes() == all.size(), "nothing lost");
    require(all.substr(0, seen.size()) == seen, "lines in order");
  }

  auto tail = PluginConnection::lastLines(std::string_view(reinterpret_cast<const char*>(data), size));
  require(unicode::isValidUTF8(tail), "the tail is valid text");
  require(unicode::graphemeCount(tail) <= 1500, "the tail is short");
  return 0;
}
