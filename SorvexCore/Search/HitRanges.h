#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace sorvex {

// The ranges of one hit: a list of half-open pairs whose first element lies in the list itself,
// since nearly every hit has just one, and a search with a needle on most lines makes millions.
class HitRanges {
 public:
  using value_type = std::pair<std::int64_t, std::int64_t>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  HitRanges() = default;
  HitRanges(std::initializer_list<value_type> ranges) {
    reserve(ranges.size());
    for (const auto& range : ranges) push_back(range);
  }
  HitRanges(const HitRanges& other) {
    reserve(other.size_);
    for (const auto& range : other) push_back(range);
  }
  HitRanges(HitRanges&& other) noexcept { take(other); }
  HitRanges& operator=(const HitRanges& other) {
    if (this != &other) *this = HitRanges(other);
    return *this;
  }
  HitRanges& operator=(HitRanges&& other) noexcept {
    if (this != &other) {
      delete[] heap_;
      take(other);
    }
    return *this;
  }
  ~HitRanges() { delete[] heap_; }

  std::size_t size() const { return size_; }
  // What it holds room for: one in itself, more on the heap.
  std::size_t capacity() const { return capacity_; }
  bool heldOnHeap() const { return heap_ != nullptr; }
  bool empty() const { return size_ == 0; }
  value_type* data() { return heap_ ? heap_ : &inline_; }
  const value_type* data() const { return heap_ ? heap_ : &inline_; }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  value_type& operator[](std::size_t i) { return data()[i]; }
  const value_type& operator[](std::size_t i) const { return data()[i]; }
  value_type& front() { return data()[0]; }
  const value_type& front() const { return data()[0]; }
  value_type& back() { return data()[size_ - 1]; }
  const value_type& back() const { return data()[size_ - 1]; }

  void clear() { size_ = 0; }
  void reserve(std::size_t count) {
    if (count <= capacity_) return;
    auto* grown = new value_type[count];
    std::copy(begin(), end(), grown);
    delete[] heap_;
    heap_ = grown;
    capacity_ = static_cast<std::uint32_t>(count);
  }
  void push_back(const value_type& range) {
    if (size_ == capacity_) reserve(std::size_t{capacity_} * 4);
    data()[size_++] = range;
  }
  value_type& emplace_back(std::int64_t start, std::int64_t end) {
    push_back({start, end});
    return back();
  }

  friend bool operator==(const HitRanges& a, const HitRanges& b) { return std::ranges::equal(a, b); }

 private:
  // Takes what `other` holds and leaves it empty; this one holds nothing on the heap.
  void take(HitRanges& other) noexcept {
    inline_ = other.inline_;
    heap_ = std::exchange(other.heap_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 1);
  }

  value_type inline_{};
  value_type* heap_ = nullptr;  // the ranges once there is more than one
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 1;
};

}  // namespace sorvex
