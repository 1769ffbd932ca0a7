// libFuzzer target: one line through the relay's id scanner. Fed in pieces of any size it finds
// what it finds fed at once, and on a line the server reads as JSON its ids and methods are those
// of the server's full parse.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "SorvexCore/Agent/MessageIDScanner.h"
#include "SorvexCore/Foundation/JSONValue.h"

using namespace sorvex;
using sorvex::fuzz::require;

namespace {

bool sameMessages(std::span<const MessageIDScanner::Message> a, std::span<const MessageIDScanner::Message> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].method != b[i].method || a[i].hasMethod != b[i].hasMethod) return false;
    if (!a[i].id.empty() && a[i].idOffset != b[i].idOffset) return false;
  }
  return true;
}

// The members of one message object as the scanner reports them.
void checkAgainstParse(const nlohmann::json& object, const MessageIDScanner::Message& message, std::string_view line) {
  auto id = object.find("id");
  if (id == object.end()) {
    require(message.id.empty(), "no id where the object has none");
  } else if (!message.id.empty()) {
    auto text = parseJSONObjectGraph(message.id, JSONTopLevel::anyValue);
    require(text && *text == *id, "the id text is the id");
    require(line.substr(message.idOffset, message.id.size()) == message.id, "the id lies where it is said to");
  } else {
    require(id->dump().size() > MessageIDScanner::maxIDBytes / 2, "an id is left out only when long");
  }
  auto method = object.find("method");
  require(message.hasMethod == (method != object.end() && method->is_string()), "a method is a text");
  if (message.hasMethod && !message.method.empty()) {
    auto text = parseJSONObjectGraph(message.method, JSONTopLevel::anyValue);
    require(text && *text == *method, "the method text is the method");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint32_t state = data[0] | 1u;
  std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);

  static MessageIDScanner whole;
  whole.reset();
  whole.feed(line);

  MessageIDScanner pieces;
  for (std::string_view rest = line; !rest.empty();) {
    state = state * 1103515245u + 12345u;
    std::size_t chunk = std::min<std::size_t>(rest.size(), (state >> 16) % 23);
    pieces.feed(rest.substr(0, chunk));
    rest.remove_prefix(chunk);
  }
  require(sameMessages(whole.messages(), pieces.messages()), "pieces find what the whole line finds");
  require(whole.isObjectLine() == pieces.isObjectLine(), "pieces see the same kind of line");

  // Keys written with escapes are not read as keys; the scanner promises nothing for them.
  if (line.find('\\') != std::string_view::npos) return 0;
  auto read = parseJSONObjectGraph(line, JSONTopLevel::objectOrArray);
  if (!read) return 0;
  const nlohmann::json& parsed = *read;
  auto messages = whole.messages();
  if (parsed.is_object()) {
    require(whole.isObjectLine() && messages.size() == 1, "an object is one message");
    checkAgainstParse(parsed, messages[0], line);
  } else if (parsed.is_array()) {
    std::vector<const nlohmann::json*> objects;
    for (const auto& element : parsed) {
      if (element.is_object()) objects.push_back(&element);
    }
    require(!whole.isObjectLine() && messages.size() == objects.size(), "a batch has one message per object");
    for (std::size_t i = 0; i < objects.size(); ++i) checkAgainstParse(*objects[i], messages[i], line);
  }
  return 0;
}
