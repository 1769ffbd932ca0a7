#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

// JSON-RPC 2.0 messages exchanged with child processes, one message per line. Messages, ids,
// parameters and results are nodes of the JSON object graph (nlohmann::json). Pure functions,
// callable from any thread.
namespace sorvex::JSONRPC {

using Node = nlohmann::json;
using Dictionary = nlohmann::json::object_t;

inline constexpr std::string_view kVersion = "2.0";

struct Request {
  Node id;  // never null
  std::string method;
  Dictionary params;
};

struct Notification {
  std::string method;
  Dictionary params;
};

struct Response {
  Node id;                          // may be null
  std::optional<Node> result;       // none when missing or null
  std::optional<Dictionary> error;  // none unless an object
};

using Message = std::variant<Request, Notification, Response>;

// The message objects, every key always present ("params":{} included).
Node request(std::int64_t id, std::string_view method, Dictionary params);
Node notification(std::string_view method, Dictionary params);
Node response(Node id, Node result);
Node errorResponse(Node id, std::int64_t code, std::string_view message);

// One line of compact JSON with "/" written as "\/", ending in exactly one "\n" and holding no
// other line feed. None when the message is no object or holds a value the writer refuses
// (a NaN or infinite number, a binary node).
std::optional<std::string> encode(const Node& message);

// One line without its "\n". None for bytes that are not JSON, JSON that is not one object (a
// batch array too), and an object with neither a text "method" nor an "id". An id may be any
// value: a request is any object with a text "method" and an "id" that is not null.
std::optional<Message> parse(std::string_view line);

// Numbers are the same id when numerically equal (7 and 7.0), texts when canonically equal;
// a number and a text never are.
bool sameID(const Node& a, const Node& b);

}  // namespace sorvex::JSONRPC
