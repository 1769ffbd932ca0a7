#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Text helpers shared by the help pages, their renderer and their search.
namespace sorvex::helpText {

// One user-perceived character: its bytes and its first scalar.
struct Cluster {
  std::string_view text;
  char32_t first = 0;
  // True when the cluster is exactly the ASCII character c.
  bool is(char c) const { return text.size() == 1 && text[0] == c; }
};

// A text cut into grapheme clusters; ill-formed UTF-8 reads as U+FFFD. The clusters point into
// the object, so it is neither copied nor moved.
class Clusters {
 public:
  explicit Clusters(std::string_view text);
  Clusters(const Clusters&) = delete;
  Clusters& operator=(const Clusters&) = delete;

  std::size_t size() const { return clusters_.size(); }
  const Cluster& operator[](std::size_t i) const { return clusters_[i]; }
  // The bytes of clusters [from, to).
  std::string_view slice(std::size_t from, std::size_t to) const;

 private:
  std::string text_;
  std::vector<Cluster> clusters_;
};

// Unicode letter or number, judged by a cluster's first scalar.
bool isLetterOrNumber(const Cluster& cluster);

}  // namespace sorvex::helpText
