#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvex {

// What a tool reports: a JSON result, an image, or a failure text. A failing tool is never a
// JSON-RPC error; the agent reads its text in a result marked as an error.
struct MCPToolOutcome {
  // A list in a JSON result made an element at a time as the answer's line is written, so that a
  // result of thousands of entries is never whole in memory: it stands where the object holds null
  // at `at`. `heldBytes`: what its elements are made from (the host's records), held until the
  // line is written.
  struct List {
    nlohmann::json::json_pointer at;
    std::size_t count = 0;
    std::function<nlohmann::json(std::size_t index)> element;
    std::size_t heldBytes = 0;
  };
  struct JSON {
    nlohmann::json object;
    std::optional<std::string> text;  // the text content; none writes the object's JSON text
    std::vector<List> lists;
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
    return {JSON{std::move(object), std::move(text), {}}};
  }
  static MCPToolOutcome json(nlohmann::json object, std::vector<List> lists) {
    return {JSON{std::move(object), std::nullopt, std::move(lists)}};
  }
  static MCPToolOutcome image(std::string png, nlohmann::json object) { return {Image{std::move(png), std::move(object)}}; }
  static MCPToolOutcome failure(std::string text) { return {Failure{std::move(text)}}; }
};

}  // namespace sorvex
