#include "SorvexCore/Agent/MCPServer.h"

#include <cstdint>

#include "SorvexCore/Foundation/JSONWriter.h"

namespace sorvex {

namespace {

constexpr int kInternalError = -32603;

}  // namespace

nlohmann::json MCPServer::error(nlohmann::json id, int code, std::string_view message) {
  return {{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"error", {{"code", code}, {"message", message}}}};
}

namespace {

// An answer object written compactly with its "id" spelled as `idText`, the client's own bytes;
// false, with `out` as it was, when a member cannot be written.
bool appendWithID(std::string& out, const nlohmann::json& answer, std::string_view idText, JSONWriteOptions options) {
  const std::size_t start = out.size();
  out += '{';
  bool first = true;
  // The members in the writer's own order: both keep keys in byte order.
  for (const auto& [key, value] : answer.get_ref<const nlohmann::json::object_t&>()) {
    if (!first) out += ',';
    first = false;
    JSONWriter::appendQuoted(out, key, !options.withoutEscapingSlashes);
    out += ':';
    if (key == "id") {
      out += idText;
    } else if (!JSONWriter::append(out, value, options)) {
      out.resize(start);
      return false;
    }
  }
  out += '}';
  return true;
}

bool appendAnswer(std::string& out, const nlohmann::json& answer, std::string_view idText, JSONWriteOptions options) {
  if (!idText.empty() && answer.is_object() && answer.contains("id")) return appendWithID(out, answer, idText, options);
  return JSONWriter::isValidJSONObject(answer) && JSONWriter::append(out, answer, options);
}

}  // namespace

std::optional<std::string> MCPServer::encode(const nlohmann::json& answer, std::string_view idText) {
  std::string line;
  if (!appendEncoded(line, answer, idText)) return std::nullopt;
  return line;
}

bool MCPServer::appendEncoded(std::string& out, const nlohmann::json& answer, std::string_view idText) {
  const std::size_t start = out.size();
  if (appendAnswer(out, answer, idText, {.withoutEscapingSlashes = true})) {
    out.push_back('\n');  // in place: answers can be large
    return true;
  }
  out.resize(start);
  nlohmann::json id = nullptr;
  if (answer.is_object()) {
    auto found = answer.find("id");
    if (found != answer.end() && JSONWriter::isValidJSONObject(nlohmann::json::array({*found}))) id = *found;
  }
  // The fallback is written with the writer's defaults, slashes escaped.
  if (appendAnswer(out, error(std::move(id), kInternalError, "Internal error: result could not be encoded"), idText,
                   {})) {
    out.push_back('\n');
    return true;
  }
  out.resize(start);
  return false;
}

std::string MCPServer::jsonText(const nlohmann::json& value) {
  if (!JSONWriter::isValidJSONObject(value)) return "{}";
  auto text = JSONWriter::write(value, {.sortedKeys = true, .withoutEscapingSlashes = true});
  return text ? std::move(*text) : "{}";
}

std::string MCPServer::readOnlyRefusal(std::string_view subject) {
  return "Sorvex is in read-only agent mode: " + std::string(subject) +
         " is not allowed. The user can change this in Settings \u203a AI Agents.";
}

}  // namespace sorvex
