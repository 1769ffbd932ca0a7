#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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
  // Appends the next piece of a text to `out`, stopping once it has grown by `bytes` or a little
  // more, never inside a character; true while more follows.
  using Source = std::function<bool(std::string& out, std::size_t bytes)>;
  // A node of the value written otherwise: when the writer comes to `at`, it writes in its place
  // what a source made then by `source` writes, which must be one JSON value in compact form.
  struct Splice {
    const nlohmann::json* at;
    std::function<Source()> source;
  };

  explicit JSONChunkWriter(const nlohmann::json& value, JSONWriteOptions options = {},
                           std::vector<Splice> splices = {});

  // A list whose elements are made one at a time as it is written and let go once written, so
  // that the list is never whole in memory. Each element must be one JSONWriter accepts.
  static Source list(std::size_t count, std::function<nlohmann::json(std::size_t index)> element,
                     JSONWriteOptions options);
  // What `text` writes, as one JSON string literal: the text is never whole in memory.
  static Source quoted(Source text, JSONWriteOptions options);
  // The whole value, as a source.
  static Source of(std::shared_ptr<const nlohmann::json> value, JSONWriteOptions options,
                   std::vector<Splice> splices = {});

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
  std::vector<Splice> splices_;
  Source spliced_;  // a splice being written
  bool started_ = false;
  std::vector<Frame> stack_;
  std::string_view text_;  // a long text being written in slices, quotes apart
  std::size_t textOffset_ = 0;
  bool inText_ = false;
};

}  // namespace sorvex
