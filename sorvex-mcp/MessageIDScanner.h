#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvex {

// Finds the ids of the JSON-RPC messages on one line while its bytes stream past, without
// holding the line: the members "id" and "method" of a top-level object, or of each object in a
// top-level array (a batch). One pass over the bytes, so lines of any length cost no memory.
// It does not check that the line is valid JSON.
class MessageIDScanner {
 public:
  struct Message {
    std::optional<nlohmann::json> id;  // a string or number id; none for null or anything else
    bool hasMethod = false;            // a string "method": a request or a notification
    bool isRequest() const { return hasMethod && id.has_value(); }
    bool isAnswer() const { return !hasMethod && id.has_value(); }
  };

  void feed(std::string_view bytes);
  // The messages of the line fed so far; the scanner is then ready for the next line.
  std::vector<Message> finish();

  static std::vector<Message> scan(std::string_view line) {
    MessageIDScanner scanner;
    scanner.feed(line);
    return scanner.finish();
  }

 private:
  static constexpr std::size_t kMaxKeyBytes = 8;
  static constexpr std::size_t kMaxIDBytes = 4096;

  void endID();

  int depth_ = 0;
  int messageDepth_ = 0;  // 1 for an object line, 2 for a batch; 0 before the first bracket
  bool inString_ = false;
  bool escaped_ = false;
  bool expectKey_ = false;
  bool readingKey_ = false;
  bool methodValueNext_ = false;
  bool capturingID_ = false;
  bool idTooLong_ = false;
  std::string key_;
  std::string idText_;
  Message current_;
  std::vector<Message> messages_;
};

}  // namespace sorvex
