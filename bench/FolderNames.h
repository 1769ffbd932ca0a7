#pragma once

#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace bench {

// Names like those of a large real folder: camera files, dated reports, versions, copies; one in
// twenty has non-ASCII letters (or all of them). Seeded, so every run sees the same names.
// `unique` drops repeats, as a real folder has none.
inline std::vector<std::string> folderNames(std::size_t count, bool allNonASCII = false, bool unique = false) {
  static const char* const words[] = {"report", "Invoice", "notes", "IMG", "draft", "Budget", "photo",
                                      "backup", "README", "log", "Track", "scan"};
  static const char* const extensions[] = {"txt", "JPG", "pdf", "png", "md", "tar.gz", "cpp", "mp3", "docx", ""};
  static const char* const accented[] = {"Résumé", "Übersicht", "Ｆｕｌｌ", "café", "写真", "Ångström"};
  std::mt19937_64 random(42);
  std::unordered_set<std::string> seen;
  std::vector<std::string> names;
  names.reserve(count);
  char buffer[128];
  for (std::size_t i = 0; names.size() < count; ++i) {
    const auto r = random();
    const char* word = (allNonASCII || r % 20 == 0) ? accented[(r >> 8) % 6] : words[(r >> 8) % 12];
    const char* ext = extensions[(r >> 16) % 10];
    const char* dot = *ext ? "." : "";
    switch ((r >> 24) % 4) {
      case 0: std::snprintf(buffer, sizeof buffer, "%s_%04u%s%s", word, unsigned(i % 10000), dot, ext); break;
      case 1:
        std::snprintf(buffer, sizeof buffer, "%s 2024-%02u-%02u v%u%s%s", word, unsigned((r >> 32) % 12 + 1),
                      unsigned((r >> 36) % 28 + 1), unsigned((r >> 40) % 20), dot, ext);
        break;
      case 2: std::snprintf(buffer, sizeof buffer, "%s%zu%s%s", word, i, dot, ext); break;
      default: std::snprintf(buffer, sizeof buffer, "%s copy (%u)%s%s", word, unsigned((r >> 44) % 300), dot, ext);
    }
    if (!unique || seen.insert(buffer).second) names.emplace_back(buffer);
  }
  return names;
}

}  // namespace bench
