#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvex {

// A panel's quick filter: a text compared with names regardless of letter case and diacritics
// (no locale), either anywhere in the name or at its start.
class NameFilter {
 public:
  enum class Mode { contains, prefix };

  NameFilter(std::string text, Mode mode);

  const std::string& text() const { return text_; }
  Mode mode() const { return mode_; }
  bool isEmpty() const { return folded_.empty(); }

  bool matches(std::string_view name) const;

  friend bool operator==(const NameFilter& a, const NameFilter& b);
  std::size_t hashValue() const;

 private:
  std::string text_;
  Mode mode_;
  std::string folded_;  // NFC of the folded text, computed once
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::NameFilter> {
  std::size_t operator()(const sorvex::NameFilter& filter) const noexcept { return filter.hashValue(); }
};
