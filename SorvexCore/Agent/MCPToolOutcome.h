#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace sorvex {

// What a tool reports: a JSON result, an image, or a failure text. A failing tool is never a
// JSON-RPC error; the agent reads its text in a result marked as an error.
struct MCPToolOutcome {
  struct JSON {
    nlohmann::json object;
    std::optional<std::string> text;  // the text content; none writes the object's JSON text
  };
  struct Image {
    std::string png;  // the image's bytes
    nlohmann::json object;
  };
  struct Failure {
    std::string text;
  };

  std::variant<JSON, Image, Failure> value;

  static MCPToolOutcome json(nlohmann::json object, std::optional<std::string> text = std::nullopt) {
    return {JSON{std::move(object), std::move(text)}};
  }
  static MCPToolOutcome image(std::string png, nlohmann::json object) { return {Image{std::move(png), std::move(object)}}; }
  static MCPToolOutcome failure(std::string text) { return {Failure{std::move(text)}}; }
};

}  // namespace sorvex
