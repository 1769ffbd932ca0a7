#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "SorvexCore/Agent/MCPToolOutcome.h"

namespace sorvex {

// An answer message whose large values are made only as its line is written: a tool's object
// with its lists made an element at a time, written where the message holds it and again as the
// text of a content item. So neither the lists nor the text is ever whole in memory.
struct MCPAnswer {
  // A JSON value and the lists made into it (pointers relative to it).
  struct Value {
    nlohmann::json object;
    std::vector<MCPToolOutcome::List> lists;

    // The value with its lists made.
    nlohmann::json whole() const;
    // What it holds until its last piece is written: the object and what its lists are made from.
    std::size_t heldBytes() const;
  };
  // Where the message holds null in place of a value: written as the value, or as its compact JSON
  // text (keys in byte order, "/" unescaped) in a string.
  struct Part {
    nlohmann::json::json_pointer at;
    std::shared_ptr<const Value> value;
    bool asText = false;
  };

  MCPAnswer(nlohmann::json message = nullptr) : message(std::move(message)) {}  // NOLINT: a whole answer is one

  nlohmann::json message;
  std::vector<Part> parts;

  // The answer as {"jsonrpc": "2.0", "id": id, "result": this}.
  MCPAnswer success(const nlohmann::json& id) &&;
  // The message with every part in its place.
  nlohmann::json whole() const;
  // What the parts hold, each value once.
  std::size_t partBytes() const;
};

}  // namespace sorvex
