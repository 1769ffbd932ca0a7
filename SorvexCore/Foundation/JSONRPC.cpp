/*
 * Builds JSON-RPC messages as object graphs, writes one as a line of text, and sorts an incoming
 * line into a request, a notification or a response. The builders start from one shared object
 * that carries the version, and encode() passes a finished graph to JSONWriter. In the other
 * direction parse() reads a graph and moves the wanted fields out of it into a Message, without
 * looking at the version. sameID() decides whether two ids match, across the number kinds a graph
 * can hold.
 */
#include "SorvexCore/Foundation/JSONRPC.h"

#include <cmath>

#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex::JSONRPC {

namespace {

Dictionary message() {
  Dictionary object;
  object.emplace("jsonrpc", kVersion);
  return object;
}

// Numeric equality across the graph's integer and double kinds, exact even beyond 2^53.
bool sameNumber(const Node& a, const Node& b) {
  if (a.is_number_float() && b.is_number_float()) return a.get_ref<const double&>() == b.get_ref<const double&>();
  // After the swap a is the integer and b the double, so this recursion goes one level deep at
  // most.
  if (a.is_number_float()) return sameNumber(b, a);
  // a is an integer now.
  if (b.is_number_float()) {
    // The double is brought to an integer, not the reverse: as a double, 2^53 + 1 would round to
    // 2^53 and match it.
    if (a.is_number_unsigned()) return exactInteger<std::uint64_t>(b) == a.get_ref<const std::uint64_t&>();
    return exactInteger<std::int64_t>(b) == a.get_ref<const std::int64_t&>();
  }
  if (a.is_number_unsigned() && b.is_number_unsigned())
    return a.get_ref<const std::uint64_t&>() == b.get_ref<const std::uint64_t&>();
  if (!a.is_number_unsigned() && !b.is_number_unsigned())
    return a.get_ref<const std::int64_t&>() == b.get_ref<const std::int64_t&>();
  const Node& signedNode = a.is_number_unsigned() ? b : a;
  const Node& unsignedNode = a.is_number_unsigned() ? a : b;
  auto value = signedNode.get_ref<const std::int64_t&>();
  // The sign is tested before the cast, because -1 as an unsigned number is 18446744073709551615
  // and would equal that id.
  return value >= 0 && static_cast<std::uint64_t>(value) == unsignedNode.get_ref<const std::uint64_t&>();
}

}  // namespace

Node request(std::int64_t id, std::string_view method, Dictionary params) {
  Dictionary object = message();
  object.emplace("id", id);
  object.emplace("method", method);
  object.emplace("params", std::move(params));
  return object;
}

Node notification(std::string_view method, Dictionary params) {
  Dictionary object = message();
  object.emplace("method", method);
  object.emplace("params", std::move(params));
  return object;
}

Node response(Node id, Node result) {
  Dictionary object = message();
  object.emplace("id", std::move(id));
  object.emplace("result", std::move(result));
  return object;
}

Node errorResponse(Node id, std::int64_t code, std::string_view text) {
  Dictionary error;
  error.emplace("code", code);
  error.emplace("message", text);
  Dictionary object = message();
  object.emplace("id", std::move(id));
  object.emplace("error", std::move(error));
  return object;
}

std::optional<std::string> encode(const Node& message) {
  if (!message.is_object()) return std::nullopt;
  std::string line;
  line.reserve(128);
  // Compact form escapes every line break inside texts, so the only line feed is the last byte.
  if (!JSONWriter::append(line, message)) return std::nullopt;
  line += '\n';
  return line;
}

std::optional<Message> parse(std::string_view line) {
  auto parsed = parseJSONObjectGraph(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto& object = parsed->get_ref<Node::object_t&>();

  auto field = [&](std::string_view key) -> Node* {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
  };
  Node* id = field("id");
  Node* method = field("method");

  if (method && method->is_string()) {
    Dictionary params;
    if (Node* given = field("params"); given && given->is_object()) {
      // Params that are missing or no object, such as an array, leave an empty dictionary; the
      // message is still accepted.
      params = std::move(given->get_ref<Node::object_t&>());
    }
    std::string name = std::move(method->get_ref<std::string&>());
    if (id && !id->is_null()) return Request{std::move(*id), std::move(name), std::move(params)};
    return Notification{std::move(name), std::move(params)};
  }
  if (id) {
    // A "method" that is not a text ends up here too: {"id":7,"method":5} is a response with
    // neither result nor error.
    Response response{std::move(*id), std::nullopt, std::nullopt};
    if (Node* result = field("result"); result && !result->is_null()) response.result = std::move(*result);
    if (Node* error = field("error"); error && error->is_object()) {
      response.error = std::move(error->get_ref<Node::object_t&>());
    }
    return response;
  }
  return std::nullopt;
}

bool sameID(const Node& a, const Node& b) {
  if (a.is_number() && b.is_number()) return sameNumber(a, b);
  if (a.is_string() && b.is_string())
    return unicode::canonicallyEqual(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
  // Two null ids also come here, so they never match each other.
  return false;
}

}  // namespace sorvex::JSONRPC
