#include "SorvexCore/Foundation/JSONChunkWriter.h"

#include <algorithm>
#include <optional>

namespace sorvex {

namespace {

// Texts longer than this are written in slices, each small enough that its escapes (six bytes for
// one at most) do not take the piece far past its size.
constexpr std::size_t kWholeTextBytes = 4096;
constexpr std::size_t kEscapedBytesPerByte = 6;
constexpr std::size_t kLeastSliceBytes = 64;

bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

JSONChunkWriter::JSONChunkWriter(const nlohmann::json& value, JSONWriteOptions options, std::vector<Splice> splices)
    : root_(&value), options_(options), splices_(std::move(splices)) {}

void JSONChunkWriter::begin(std::string& out, const nlohmann::json& value) {
  if (!splices_.empty()) {
    auto splice = std::find_if(splices_.begin(), splices_.end(), [&](const Splice& each) { return each.at == &value; });
    if (splice != splices_.end()) {
      spliced_ = splice->source();
      return;
    }
  }
  if ((value.is_object() || value.is_array()) && !value.empty()) {
    out += value.is_object() ? '{' : '[';
    stack_.push_back(Frame{&value, value.cbegin()});
  } else if (value.is_string() && value.get_ref<const std::string&>().size() > kWholeTextBytes) {
    out += '"';
    text_ = value.get_ref<const std::string&>();
    textOffset_ = 0;
    inText_ = true;
  } else {
    // Valid by the caller's promise: nothing is refused here.
    (void)JSONWriter::append(out, value, options_);
  }
}

// A cut falls only before a byte that starts a character (or stands alone), so each slice is
// escaped exactly as its bytes are within the whole text, ill-formed ones included.
void JSONChunkWriter::appendTextSlice(std::string& out, std::size_t bytes) {
  const std::size_t slice = std::max(bytes / kEscapedBytesPerByte, kLeastSliceBytes);
  std::size_t end = std::min(text_.size(), textOffset_ + slice);
  std::size_t cut = end;
  while (cut > textOffset_ && cut < text_.size() && isContinuation(text_[cut])) --cut;
  if (cut == textOffset_) {
    cut = end;
    while (cut < text_.size() && isContinuation(text_[cut])) ++cut;
  }
  const std::size_t start = out.size();
  JSONWriter::appendQuoted(out, text_.substr(textOffset_, cut - textOffset_), !options_.withoutEscapingSlashes);
  out.pop_back();
  out.erase(start, 1);
  textOffset_ = cut;
  if (textOffset_ == text_.size()) {
    out += '"';
    inText_ = false;
  }
}

bool JSONChunkWriter::append(std::string& out, std::size_t bytes) {
  const std::size_t stop = out.size() + std::max<std::size_t>(bytes, 1);
  if (!std::exchange(started_, true)) begin(out, *root_);
  while (out.size() < stop) {
    if (spliced_) {
      if (!spliced_(out, stop - out.size())) spliced_ = nullptr;
      continue;
    }
    if (inText_) {
      appendTextSlice(out, stop - out.size());
      continue;
    }
    if (stack_.empty()) break;
    Frame& frame = stack_.back();
    const bool object = frame.node->is_object();
    if (frame.next == frame.node->cend()) {
      out += object ? '}' : ']';
      stack_.pop_back();
      continue;
    }
    if (!std::exchange(frame.first, false)) out += ',';
    if (object) {
      JSONWriter::appendQuoted(out, frame.next.key(), !options_.withoutEscapingSlashes);
      out += ':';
    }
    const nlohmann::json& value = *frame.next;
    ++frame.next;
    begin(out, value);  // may push: `frame` is not used after this
  }
  return spliced_ || inText_ || !stack_.empty();
}

JSONChunkWriter::Source JSONChunkWriter::list(std::size_t count, std::function<nlohmann::json(std::size_t)> element,
                                              JSONWriteOptions options) {
  struct State {
    std::size_t count;
    std::function<nlohmann::json(std::size_t)> element;
    JSONWriteOptions options;
    std::size_t next = 0;
    bool opened = false;
    std::optional<nlohmann::json> made;  // the element being written, until it is
    std::optional<JSONChunkWriter> writer;
  };
  auto state = std::make_shared<State>(State{count, std::move(element), options});
  return [state](std::string& out, std::size_t bytes) {
    const std::size_t stop = out.size() + std::max<std::size_t>(bytes, 1);
    if (!std::exchange(state->opened, true)) out += '[';
    while (out.size() < stop) {
      if (state->writer) {
        if (state->writer->append(out, stop - out.size())) continue;
        state->writer.reset();
        state->made.reset();
      }
      if (state->next == state->count) {
        out += ']';
        return false;
      }
      if (state->next > 0) out += ',';
      state->made.emplace(state->element(state->next++));
      state->writer.emplace(*state->made, state->options);
    }
    return true;
  };
}

// Each piece of the text is escaped as the whole text would be: the pieces are cut only between
// characters, and escapes are of one character each.
JSONChunkWriter::Source JSONChunkWriter::quoted(Source text, JSONWriteOptions options) {
  struct State {
    Source text;
    bool escapeSlashes;
    bool opened = false;
    std::string piece;
  };
  auto state = std::make_shared<State>(State{std::move(text), !options.withoutEscapingSlashes});
  return [state](std::string& out, std::size_t bytes) {
    if (!std::exchange(state->opened, true)) out += '"';
    state->piece.clear();
    const bool more = state->text(state->piece, std::max(bytes / kEscapedBytesPerByte, kLeastSliceBytes));
    const std::size_t start = out.size();
    JSONWriter::appendQuoted(out, state->piece, state->escapeSlashes);
    out.pop_back();
    out.erase(start, 1);
    if (more) return true;
    out += '"';
    return false;
  };
}

JSONChunkWriter::Source JSONChunkWriter::of(std::shared_ptr<const nlohmann::json> value, JSONWriteOptions options,
                                            std::vector<Splice> splices) {
  auto writer = std::make_shared<JSONChunkWriter>(*value, options, std::move(splices));
  return [value, writer](std::string& out, std::size_t bytes) { return writer->append(out, bytes); };
}

}  // namespace sorvex
