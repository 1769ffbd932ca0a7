#include "SorvexCore/Foundation/JSONGraphBytes.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <string>
#include <vector>

#include "SorvexCore/Foundation/JSONTextReader.h"

namespace sorvex {

namespace {

using json = nlohmann::json;

// What the reader allocates for a text it moved out of its scanner: the scanner's buffer, grown by
// doubling, so up to twice the text.
std::size_t scannedText(std::size_t length) {
  if (length < 16) return 0;  // kept inside the string
  return JSONGraphBytes::chunk(2 * length + 1);
}

std::size_t heldText(const std::string& text) {
  return text.capacity() < 16 ? 0 : JSONGraphBytes::chunk(text.capacity() + 1);
}

// A map node of the object graph: its links, its key and its value.
constexpr std::size_t kMemberNode = 32 + sizeof(std::string) + sizeof(json);
// A node of the canonical key index a reader keeps for an object with keys outside ASCII: two texts.
constexpr std::size_t kIndexNode = 32 + 2 * sizeof(std::string);

class Measure {
 public:
  // `position`: where the reader stands in `text`.
  Measure(const char* text, const char* const& position) : text_(text), position_(position) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const std::string& text) {
    token(text.size());
    return scalar();
  }
  bool string(std::string& value) {
    token(value.size());
    bytes += JSONGraphBytes::chunk(sizeof(std::string)) + scannedText(value.size());
    return scalar();
  }
  bool binary(json::binary_t&) { return false; }
  bool key(std::string& key) {
    token(key.size());
    Level& level = levels_.back();
    bytes += JSONGraphBytes::chunk(kMemberNode) + scannedText(key.size());
    level.keyBytes += key.size();
    level.outsideASCII = level.outsideASCII || std::any_of(key.begin(), key.end(), [](char c) { return c & 0x80; });
    if (levels_.size() == messageDepth()) {
      idFrom_ = key == "id" ? here() : kNone;
    }
    return true;
  }
  bool start_object(std::size_t) {
    begin();
    bytes += JSONGraphBytes::chunk(sizeof(json::object_t));
    levels_.push_back({true});
    return deepest();
  }
  bool start_array(std::size_t) {
    begin();
    bytes += JSONGraphBytes::chunk(sizeof(json::array_t));
    levels_.push_back({false});
    return deepest();
  }
  bool end_object() {
    const Level level = levels_.back();
    levels_.pop_back();
    // The index holds every key of the object, and its canonical form, which may be longer.
    if (level.outsideASCII) {
      bytes += level.count * JSONGraphBytes::chunk(kIndexNode) + 2 * level.count * JSONGraphBytes::chunk(1) +
               4 * level.keyBytes;
    }
    return ended();
  }
  bool end_array() {
    const Level level = levels_.back();
    levels_.pop_back();
    if (level.count > 0) {
      // Grown by doubling: the last buffer, and the one before it while its nodes moved over.
      const std::size_t capacity = std::bit_ceil(level.count);
      bytes += JSONGraphBytes::chunk(capacity * sizeof(json)) + JSONGraphBytes::chunk(capacity / 2 * sizeof(json));
    }
    return ended();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // What the line's reader keeps beside the tree: its scanner's buffer, its stack of open
  // containers, and each message's id spelled twice (the view, and the text the server keeps).
  std::size_t total() const {
    std::size_t all = bytes + JSONGraphBytes::chunk(2 * longestToken_ + 1);
    all += JSONGraphBytes::chunk(std::bit_ceil(std::max<std::size_t>(deepest_, 1)) * kFrameBytes);
    const std::size_t messages = std::bit_ceil(std::max<std::size_t>(messages_, 1));
    all += JSONGraphBytes::chunk(messages * sizeof(std::string_view)) + messages * sizeof(std::string) + idBytes_;
    return all;
  }

  std::size_t messages() const { return messages_; }

  std::size_t bytes = 0;

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // A frame of the reader's stack: the container and the key index of an object.
  static constexpr std::size_t kFrameBytes = 64;
  static constexpr std::size_t kMaxDepth = 512;

  struct Level {
    bool isObject;
    std::size_t count = 0;
    std::size_t keyBytes = 0;
    bool outsideASCII = false;
  };

  // Members of a message sit in the top object, or in an element of a batch.
  std::size_t messageDepth() const { return batch_ ? 2 : 1; }

  void token(std::size_t length) { longestToken_ = std::max(longestToken_, length); }

  void begin() {
    if (levels_.empty()) {
      batch_ = false;
      return;
    }
    if (levels_.size() == 1 && !levels_.front().isObject) batch_ = true;
    ++levels_.back().count;
    if (levels_.size() == 1 && batch_) ++messages_;
  }

  bool deepest() {
    if (levels_.size() == 1 && levels_.front().isObject) messages_ = 1;
    deepest_ = std::max(deepest_, levels_.size());
    return levels_.size() <= kMaxDepth;
  }

  bool scalar() {
    if (levels_.empty()) return true;
    begin();
    return ended();
  }

  // A value ended: an id's spelling, from its key to here and a byte beyond, where the reader
  // stands after a number.
  bool ended() {
    if (idFrom_ != kNone && levels_.size() == messageDepth()) {
      idBytes_ += JSONGraphBytes::chunk(here() - idFrom_ + 2);
      idFrom_ = kNone;
    }
    return true;
  }

  // Carriage returns and line feeds inside an id's spelling count too: at most more.
  std::size_t here() const { return static_cast<std::size_t>(position_ - text_); }

  const char* const text_;
  const char* const& position_;
  std::vector<Level> levels_;
  bool batch_ = false;
  std::size_t messages_ = 0;
  std::size_t deepest_ = 0;
  std::size_t longestToken_ = 0;
  std::size_t idFrom_ = kNone;
  std::size_t idBytes_ = 0;
};

}  // namespace

void JSONGraphBytes::release(json& value) {
  // The containers being emptied, each the last element of the one before: as long as the nesting.
  std::vector<json*> path{&value};
  while (!path.empty()) {
    json& node = *path.back();
    json* last = nullptr;
    if (node.is_array() && !node.empty()) last = &node.get_ref<json::array_t&>().back();
    if (node.is_object() && !node.empty()) last = &std::prev(node.get_ref<json::object_t&>().end())->second;
    if (!last) {
      path.pop_back();
      continue;
    }
    if ((last->is_array() || last->is_object()) && !last->empty()) {
      path.push_back(last);
      continue;
    }
    // A leaf, or an empty container: its destructor allocates nothing.
    if (node.is_array()) {
      node.get_ref<json::array_t&>().pop_back();
    } else {
      auto& members = node.get_ref<json::object_t&>();
      members.erase(std::prev(members.end()));
    }
  }
  value = nullptr;
}

std::size_t JSONGraphBytes::held(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return chunk(sizeof(std::string)) + heldText(value.get_ref<const std::string&>());
    case json::value_t::array: {
      const auto& elements = value.get_ref<const json::array_t&>();
      std::size_t bytes = chunk(sizeof(json::array_t));
      if (elements.capacity() > 0) bytes += chunk(elements.capacity() * sizeof(json));
      for (const auto& element : elements) bytes += held(element);
      return bytes;
    }
    case json::value_t::object: {
      std::size_t bytes = chunk(sizeof(json::object_t));
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        bytes += chunk(kMemberNode) + heldText(key) + held(member);
      }
      return bytes;
    }
    case json::value_t::binary:
      return chunk(sizeof(json::binary_t)) + chunk(value.get_binary().capacity());
    default:
      return 0;
  }
}

JSONGraphBytes::Line JSONGraphBytes::measureLine(std::string_view text) {
  const char* position = text.data();
  Measure measure(text.data(), position);
  const char* end = text.data() + text.size();
  json::sax_parse(JSONTextReader(text.data(), end, &position, true), JSONTextReader(end, end, &position, true),
                  &measure, json::input_format_t::json, /*strict=*/true);
  return {measure.total(), measure.messages()};
}

}  // namespace sorvex
