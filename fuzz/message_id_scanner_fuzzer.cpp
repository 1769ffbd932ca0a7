// libFuzzer target: one line through the relay's id scanner. Fed in pieces of any size it finds
// what it finds fed at once; it takes for JSON exactly the lines the server reads; and on those,
// each message's id bytes, key, method and kind are what the server's own reader of a message
// line makes of it.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "SorvexCore/Agent/MessageIDScanner.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Operations/ChecksumHasher.h"

using namespace sorvex;
using sorvex::fuzz::require;

namespace {

bool sameMessages(std::span<const MessageIDScanner::Message> a, std::span<const MessageIDScanner::Message> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].key != b[i].key || a[i].idIsNull != b[i].idIsNull ||
        a[i].hasMethod != b[i].hasMethod || a[i].isInitialize != b[i].isInitialize) {
      return false;
    }
    if (!a[i].id.empty() && a[i].idOffset != b[i].idOffset) return false;
  }
  return true;
}

// The key of an id the slow way, from its text as written (valid JSON): blanks between tokens
// dropped, texts rewritten with only `"` and `\` escaped, a long one hashed.
std::string referenceKey(std::string_view written) {
  std::string key;
  for (std::size_t i = 0; i < written.size();) {
    const char c = written[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '"') {
      std::size_t end = i + 1;
      while (written[end] != '"') end += written[end] == '\\' ? 2 : 1;
      auto text = parseJSONObjectGraph(written.substr(i, end + 1 - i), JSONTopLevel::anyValue);
      require(text && text->is_string(), "a text of a read id reads alone");
      key += '"';
      for (char d : text->get_ref<const std::string&>()) {
        if (d == '"' || d == '\\') key += '\\';
        key += d;
      }
      key += '"';
      i = end + 1;
    } else {
      key += c;
      ++i;
    }
  }
  if (key.size() <= MessageIDScanner::maxPlainKeyBytes) return key;
  ChecksumHasher hasher(ChecksumAlgorithm::sha256);
  hasher.update(key);
  return "#" + hasher.finalize();
}

// One message object as the server reads it, against what the scanner reported of it. `id` is the
// id's bytes as the server's reader found them (empty without one).
void checkMessage(const nlohmann::json& object, std::string_view id, const MessageIDScanner::Message& message,
                  std::string_view line) {
  auto idNode = object.find("id");
  require((idNode == object.end()) == id.empty(), "the server's reader finds an id where the object has one");
  require(message.id == id, "the id's bytes are the server's");
  require(message.hasID() == (idNode != object.end() && !idNode->is_null()), "a null id is no id");
  if (!id.empty()) require(line[message.idOffset] == id.front(), "the id lies where it is said to");
  if (!id.empty()) {
    require(message.key == referenceKey(id), "the key is the id without blanks and extra escapes");
  } else {
    require(message.key.empty(), "no key without an id");
  }
  auto method = object.find("method");
  const bool textMethod = method != object.end() && method->is_string();
  require(message.hasMethod == textMethod, "a method is a text");
  require(message.isInitialize == (textMethod && method->get_ref<const std::string&>() == "initialize"),
          "the opening request is known by its method");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint32_t state = data[0] | 1u;
  std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);

  static MessageIDScanner whole;
  whole.reset();
  whole.feed(line);
  const bool json = whole.finish();

  MessageIDScanner pieces;
  for (std::string_view rest = line; !rest.empty();) {
    state = state * 1103515245u + 12345u;
    std::size_t chunk = std::min<std::size_t>(rest.size(), (state >> 16) % 23);
    pieces.feed(rest.substr(0, chunk));
    rest.remove_prefix(chunk);
  }
  require(pieces.finish() == json, "pieces are JSON when the whole line is");
  require(sameMessages(whole.messages(), pieces.messages()), "pieces find what the whole line finds");
  require(whole.isObjectLine() == pieces.isObjectLine(), "pieces see the same kind of line");
  require(whole.batchMembers() == pieces.batchMembers(), "pieces count the same batch");

  // The server takes carriage returns and line feeds out of a line before it reads it.
  std::string stripped(line);
  std::erase_if(stripped, [](char c) { return c == '\r' || c == '\n'; });
  auto read = parseJSONMessageLine(stripped, std::numeric_limits<std::size_t>::max());
  require(read.has_value() == json, "the scanner takes for JSON what the server reads");
  if (!read) return 0;
  const nlohmann::json& parsed = read->value;
  auto messages = whole.messages();
  if (parsed.is_object()) {
    require(whole.isObjectLine() && messages.size() == 1, "an object is one message");
    checkMessage(parsed, read->ids.at(0), messages[0], line);
  } else {
    require(parsed.is_array() && !whole.isObjectLine(), "a batch is an array");
    require(whole.batchMembers() == parsed.size(), "a batch has its array's members");
    std::size_t next = 0;
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      if (!parsed[i].is_object()) continue;
      require(next < messages.size(), "a batch has one message per object");
      checkMessage(parsed[i], read->ids.at(i), messages[next++], line);
    }
    require(next == messages.size(), "a batch has one message per object");
  }
  return 0;
}
