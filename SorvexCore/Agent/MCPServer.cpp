#include "SorvexCore/Agent/MCPServer.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {

namespace {

constexpr int kInternalError = -32603;

// White space and line breaks off both ends; bytes that are not UTF-8 are kept.
std::string_view trimmedWhitespace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !unicode::isWhitespace(static_cast<char32_t>(c))) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !unicode::isWhitespace(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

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
  if (appendAnswer(line, answer, idText, {.withoutEscapingSlashes = true})) {
    line.push_back('\n');  // in place: answers can be large
    return line;
  }
  nlohmann::json id = nullptr;
  if (answer.is_object()) {
    auto found = answer.find("id");
    if (found != answer.end() && JSONWriter::isValidJSONObject(nlohmann::json::array({*found}))) id = *found;
  }
  // The fallback is written with the writer's defaults, slashes escaped.
  line.clear();
  if (appendAnswer(line, error(std::move(id), kInternalError, "Internal error: result could not be encoded"), idText,
                   {})) {
    return line + "\n";
  }
  return std::nullopt;
}

std::string MCPServer::jsonText(const nlohmann::json& value) {
  if (!JSONWriter::isValidJSONObject(value)) return "{}";
  auto text = JSONWriter::write(value, {.sortedKeys = true, .withoutEscapingSlashes = true});
  return text ? std::move(*text) : "{}";
}

std::string MCPServer::resolve(std::string_view path, std::string_view base) {
  std::string expanded = expandTildeAndUser(trimmedWhitespace(path));
  std::string joined;
  if (expanded.starts_with('/')) {
    joined = std::move(expanded);
  } else {
    joined = std::string(base);
    if (!expanded.empty()) {
      if (!joined.ends_with('/')) joined += '/';
      joined += expanded;
    }
  }
  std::string result = standardizedPath(joined).string();
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

std::string MCPServer::readOnlyRefusal(std::string_view subject) {
  return "Sorvex is in read-only agent mode: " + std::string(subject) +
         " is not allowed. The user can change this in Settings \u203a AI Agents.";
}

}  // namespace sorvex
