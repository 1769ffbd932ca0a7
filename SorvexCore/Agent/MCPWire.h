#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "SorvexCore/Agent/MCPAnswer.h"

namespace sorvex {

// How the MCP server's messages are written on the wire: one line of compact JSON each, and the
// text form of tool results and resources.
struct MCPWire {
  // {"jsonrpc": "2.0", "id": id, "error": {"code", "message"}}.
  static nlohmann::json error(nlohmann::json id, int code, std::string_view message);

  // One wire line: compact JSON, "/" unescaped, one "\n". An answer the writer refuses becomes the
  // -32603 answer keeping its id where that id can be written; none when not even that can.
  // `idText`, when given, is written as the answer's id instead: the request's id as the client
  // spelled it.
  static std::optional<std::string> encode(const nlohmann::json& answer, std::string_view idText = {});
  // The same line appended to `out`; false, with `out` as it was, when there is none.
  static bool appendEncoded(std::string& out, const nlohmann::json& answer, std::string_view idText = {});

  // The next piece of an answer's line, appended to the string; true while more follows.
  using Pieces = std::function<bool(std::string&)>;
  // About how much each piece adds.
  static constexpr std::size_t pieceBytes = 65536;
  // The line appendEncoded writes, after `prefix` and, when `lineFeed` is false, without its "\n",
  // made a piece at a time as it is called for, so that a large answer's line is never whole in
  // memory, its parts made only as they are written. The pieces hold the answer until the last is
  // made.
  static Pieces encodeInPieces(MCPAnswer answer, std::string idText = {}, std::string prefix = {},
                               bool lineFeed = true);

  // The text form of tool results and resources: compact, keys sorted, "/" unescaped; "{}" for
  // anything that is not a writable object or array.
  static std::string jsonText(const nlohmann::json& value);
};

}  // namespace sorvex
