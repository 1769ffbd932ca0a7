#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sorvex {

// The heap bytes an object graph holds, and what reading one takes before it is built, so that a
// reader of outside lines can count what a line costs instead of guessing it from its length: one
// byte of "{}," becomes a node, a map and its allocation headers, about 40 bytes.
struct JSONGraphBytes {
  // What one allocation of `bytes` takes from the heap: a header word, rounded up to 16 bytes, at
  // least 32 (glibc's chunks on a 64-bit system).
  static constexpr std::size_t chunk(std::size_t bytes) {
    const std::size_t rounded = (bytes + sizeof(std::size_t) + 15) & ~std::size_t{15};
    return rounded < 32 ? 32 : rounded;
  }
  // The heap block a text holds: none when its bytes live inside the string itself.
  static std::size_t heap(const std::string& text) {
    const char* bytes = text.data();
    const bool inPlace =
        bytes >= reinterpret_cast<const char*>(&text) && bytes < reinterpret_cast<const char*>(&text + 1);
    return inPlace ? 0 : chunk(text.capacity() + 1);
  }

  // The bytes `value` holds below its own node, as it holds them now (capacities, not sizes).
  static std::size_t held(const nlohmann::json& value);

  // Frees `value`'s graph a node at a time, the deepest first, leaving null. Its destructor would
  // first move every node below a container into a list of its own, grown by doubling: for a large
  // array of small values that is as much again as the array, and half more while it grows, which
  // no count of the graph holds. Any depth.
  static void release(nlohmann::json& value);

  // At most what reading `text` as one JSON-RPC line (parseJSONMessageLine, carriage returns and
  // line feeds left out) holds at its peak: every node, text and container as the reader builds
  // it, the growth of its arrays and texts, and the spelling of each message's id. It measures as
  // far as the text is JSON, where a reader that fails stops too; nothing of the size of the text
  // is allocated.
  struct Line {
    std::size_t bytes = 0;
    std::size_t messages = 0;  // the object, or the elements of the batch
  };
  static Line measureLine(std::string_view text);
};

}  // namespace sorvex
