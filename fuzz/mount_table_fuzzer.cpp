// libFuzzer target: mountinfo text through the mount table parser. Every entry comes from one line
// with the fields in place, and the parse of a line alone is the entry that line gave in the table.
#include <sys/sysmacros.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "SorvexCore/Platform/MountTable.h"

using namespace sorvex;
using sorvex::fuzz::require;

namespace {

// Space, tab, line feed and backslash as "\ooo", as in mountinfo.
std::string escaped(std::string_view field) {
  std::string out;
  for (char c : field) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      auto byte = static_cast<unsigned char>(c);
      out += '\\';
      out += static_cast<char>('0' + byte / 64);
      out += static_cast<char>('0' + byte / 8 % 8);
      out += static_cast<char>('0' + byte % 8);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = parseMountInfo(text);

  // Line by line gives the same entries in the same order.
  std::vector<MountEntry> byLine;
  std::size_t lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++lines;
    for (auto& entry : parseMountInfo(text.substr(start, end - start))) byLine.push_back(std::move(entry));
    start = end + 1;
  }
  require(entries == byLine, "lines parse alone as in the table");
  require(entries.size() <= lines, "at most one entry a line");
  for (const auto& entry : entries) {
    // Written back as the kernel writes it, the entry reads back the same.
    const std::string device = std::to_string(major(entry.device)) + ":" + std::to_string(minor(entry.device));
    std::string line = std::to_string(entry.id) + " 25 " + device + " " + escaped(entry.root) + " " + escaped(entry.mountPoint.native()) + " " +
                       entry.mountOptions + " shared:1 - " + escaped(entry.fileSystemType) + " " + escaped(entry.source) +
                       " " + entry.superOptions;
    auto back = parseMountInfo(line);
    require(back.size() == 1 && back[0] == entry, "an entry written back reads back");
    for (std::string_view option : {"ro", "rw", "nosuid"}) {
      bool listed = false;
      for (const std::string* list : {&entry.mountOptions, &entry.superOptions}) {
        std::size_t start = 0;
        while (start <= list->size()) {
          std::size_t end = list->find(',', start);
          if (end == std::string::npos) end = list->size();
          listed = listed || std::string_view(*list).substr(start, end - start) == option;
          start = end + 1;
        }
      }
      require(entry.hasOption(option) == listed, "an option is found exactly when listed");
    }
  }
  return 0;
}
