/*
 * Assembles JSON-RPC answers whose large values are kept beside the message as parts, putting them
 * in place on request and adding up the memory they hold.
 */
#include "SorvexCore/Agent/MCPAnswer.h"

#include <algorithm>

#include "SorvexCore/Agent/MCPWire.h"
#include "SorvexCore/Foundation/JSONGraphBytes.h"

namespace sorvex {

nlohmann::json MCPAnswer::Value::whole() const {
  nlohmann::json made = object;
  for (const auto& list : lists) {
    nlohmann::json elements = nlohmann::json::array();
    for (std::size_t index = 0; index < list.count; ++index) elements.push_back(list.element(index));
    made[list.at] = std::move(elements);
  }
  return made;
}

std::size_t MCPAnswer::Value::heldBytes() const {
  std::size_t bytes = JSONGraphBytes::held(object);
  for (const auto& list : lists) bytes += list.heldBytes;
  return bytes;
}

// The message moves down into "result", so each part's pointer gets the same prefix: a part at
// /a/0 ends up at /result/a/0. Message and parts are moved out, which is why this can only be
// called on an rvalue.
MCPAnswer MCPAnswer::success(const nlohmann::json& id) && {
  MCPAnswer answer(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(message)}});
  for (auto& part : parts) {
    answer.parts.push_back({nlohmann::json::json_pointer("/result") / part.at, std::move(part.value), part.asText});
  }
  return answer;
}

nlohmann::json MCPAnswer::whole() const {
  nlohmann::json made = message;
  for (const auto& part : parts) {
    nlohmann::json value = part.value->whole();
    made[part.at] = part.asText ? nlohmann::json(MCPWire::jsonText(value)) : std::move(value);
  }
  return made;
}

// Parts may share one value, such as an object written both as JSON and as text, so values are
// told apart by address and a shared one is counted once.
std::size_t MCPAnswer::partBytes() const {
  std::vector<const Value*> counted;
  std::size_t bytes = 0;
  for (const auto& part : parts) {
    if (std::find(counted.begin(), counted.end(), part.value.get()) != counted.end()) continue;
    counted.push_back(part.value.get());
    bytes += part.value->heldBytes();
  }
  return bytes;
}

}  // namespace sorvex
