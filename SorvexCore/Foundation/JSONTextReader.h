#pragma once

#include <cstddef>
#include <iterator>

namespace sorvex {

// A text as nlohmann's event parser reads it, an input iterator of its bytes, keeping `position`
// just past the last byte read: the parser's events carry no offsets of their own. With
// `skipLineBreaks`, carriage returns and line feeds are passed over as if the text had none, as
// the agent server reads a line.
class JSONTextReader {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  JSONTextReader(const char* at, const char* end, const char** position, bool skipLineBreaks = false)
      : at_(at), end_(end), position_(position), skipLineBreaks_(skipLineBreaks) {
    skip();
  }
  reference operator*() const { return *at_; }
  JSONTextReader& operator++() {
    *position_ = ++at_;
    skip();
    return *this;
  }
  JSONTextReader operator++(int) {
    JSONTextReader before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const JSONTextReader& a, const JSONTextReader& b) { return a.at_ == b.at_; }

 private:
  void skip() {
    while (skipLineBreaks_ && at_ != end_ && (*at_ == '\r' || *at_ == '\n')) ++at_;
  }

  const char* at_;
  const char* end_;
  const char** position_;
  bool skipLineBreaks_;
};

}  // namespace sorvex
