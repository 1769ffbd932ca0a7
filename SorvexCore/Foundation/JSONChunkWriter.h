#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/JSONWriter.h"

namespace sorvex {

// Writes one value's compact JSON text a piece at a time, so that the text of a large value is
// never whole in memory: the pieces together are exactly what JSONWriter::append writes with the
// same options (prettyPrinted is not offered). The value must be one JSONWriter accepts
// (JSONWriter::isValidJSONObject of it, or of an array holding it), and it must outlive the
// writer unchanged.
class JSONChunkWriter {
 public:
  explicit JSONChunkWriter(const nlohmann::json& value, JSONWriteOptions options = {});

  // Appends the next piece to `out`, stopping once it has grown by `bytes` or a little more,
  // never inside a character; true while more follows.
  bool append(std::string& out, std::size_t bytes);

 private:
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator next;
    bool first = true;
  };

  void begin(std::string& out, const nlohmann::json& value);
  void appendTextSlice(std::string& out, std::size_t bytes);

  const nlohmann::json* root_;
  JSONWriteOptions options_;
  bool started_ = false;
  std::vector<Frame> stack_;
  std::string_view text_;  // a long text being written in slices, quotes apart
  std::size_t textOffset_ = 0;
  bool inText_ = false;
};

}  // namespace sorvex
