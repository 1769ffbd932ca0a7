#include "SorvexCore/Agent/MCPWire.h"

#include <algorithm>
#include <memory>

#include "SorvexCore/Foundation/JSONChunkWriter.h"
#include "SorvexCore/Foundation/JSONWriter.h"

namespace sorvex {

namespace {

constexpr int kInternalError = -32603;

}  // namespace

nlohmann::json MCPWire::error(nlohmann::json id, int code, std::string_view message) {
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

std::optional<std::string> MCPWire::encode(const nlohmann::json& answer, std::string_view idText) {
  std::string line;
  if (!appendEncoded(line, answer, idText)) return std::nullopt;
  return line;
}

bool MCPWire::appendEncoded(std::string& out, const nlohmann::json& answer, std::string_view idText) {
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

namespace {

// A part of an answer as the writer makes it: its value, or the value's text quoted, each list
// made an element at a time.
JSONChunkWriter::Source partSource(const MCPAnswer::Part& part, JSONWriteOptions options) {
  const auto& value = part.value;
  std::vector<JSONChunkWriter::Splice> splices;
  for (const auto& list : value->lists) {
    if (!value->object.contains(list.at)) continue;
    splices.push_back({&value->object.at(list.at),
                       [&list, options] { return JSONChunkWriter::list(list.count, list.element, options); }});
  }
  auto source = JSONChunkWriter::of(std::shared_ptr<const nlohmann::json>(value, &value->object), options,
                                    std::move(splices));
  return part.asText ? JSONChunkWriter::quoted(std::move(source), options) : source;
}

// One answer's line in pieces: the members in the writer's order, "id" as the client spelled it.
struct AnswerPieces {
  AnswerPieces(MCPAnswer whole, std::string idText, std::string prefix, bool lineFeed)
      : answer(std::move(whole.message)),
        parts(std::move(whole.parts)),
        idText(std::move(idText)),
        prefix(std::move(prefix)),
        lineFeed(lineFeed) {
    // The lists' elements are made by the value they belong to, which the parts keep.
    for (const auto& part : parts) {
      if (!answer.contains(part.at)) continue;
      splices.push_back({&answer.at(part.at), [&part] { return partSource(part, options); }});
    }
  }

  bool next(std::string& out) {
    const std::size_t stop = out.size() + MCPWire::pieceBytes;
    if (!std::exchange(started, true)) {
      out += prefix;
      if (idText.empty() || !answer.contains("id")) {
        writer.emplace(answer, options, splices);
      } else {
        out += '{';
        member = answer.cbegin();
      }
    }
    while (out.size() < stop) {
      if (writer) {
        if (writer->append(out, stop - out.size())) continue;
        writer.reset();
        if (idText.empty() || !answer.contains("id")) return finish(out);
        continue;
      }
      if (member == answer.cend()) {
        out += '}';
        return finish(out);
      }
      if (member != answer.cbegin()) out += ',';
      JSONWriter::appendQuoted(out, member.key(), false);
      out += ':';
      if (member.key() == "id") {
        out += idText;
      } else {
        writer.emplace(*member, options, splices);
      }
      ++member;
    }
    return true;
  }

  bool finish(std::string& out) {
    if (lineFeed) out += '\n';
    return false;
  }

  static constexpr JSONWriteOptions options{.withoutEscapingSlashes = true};
  const nlohmann::json answer;
  const std::vector<MCPAnswer::Part> parts;
  const std::string idText;
  const std::string prefix;
  const bool lineFeed;
  std::vector<JSONChunkWriter::Splice> splices;
  bool started = false;
  nlohmann::json::const_iterator member;
  std::optional<JSONChunkWriter> writer;
};

bool isWritable(const MCPAnswer& answer) {
  if (!answer.message.is_object() || !JSONWriter::isValidJSONObject(answer.message)) return false;
  return std::all_of(answer.parts.begin(), answer.parts.end(), [&](const MCPAnswer::Part& part) {
    return answer.message.contains(part.at) && answer.message.at(part.at).is_null() &&
           JSONWriter::isValidJSONObject(part.value->object);
  });
}

}  // namespace

MCPWire::Pieces MCPWire::encodeInPieces(MCPAnswer answer, std::string idText, std::string prefix, bool lineFeed) {
  // An answer the writer would refuse is written whole: its fallback is small.
  if (!isWritable(answer)) {
    auto line = std::make_shared<std::string>(std::move(prefix));
    if (!appendEncoded(*line, answer.whole(), idText)) line->clear();
    if (!lineFeed && !line->empty() && line->back() == '\n') line->pop_back();
    return [line](std::string& out) {
      out += *line;
      line->clear();
      return false;
    };
  }
  auto pieces = std::make_shared<AnswerPieces>(std::move(answer), std::move(idText), std::move(prefix), lineFeed);
  return [pieces](std::string& out) { return pieces->next(out); };
}

std::string MCPWire::jsonText(const nlohmann::json& value) {
  if (!JSONWriter::isValidJSONObject(value)) return "{}";
  auto text = JSONWriter::write(value, {.sortedKeys = true, .withoutEscapingSlashes = true});
  return text ? std::move(*text) : "{}";
}

}  // namespace sorvex
