// libFuzzer target: the tag attribute's bytes (a binary or XML property list) and the system's tag
// list file through their readers. What is read writes back and reads back as the same names.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include "FuzzCheck.h"
#include "SorvexCore/FileSystem/FinderTags.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/FileIO.h"

using namespace sorvex;
using sorvex::fuzz::require;

namespace {

const std::filesystem::path& listFile() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("sorvex-fuzz-tags-" + std::to_string(getpid()) + ".plist");
  return path;
}

struct RemoveAtExit {
  ~RemoveAtExit() {
    std::error_code ignored;
    std::filesystem::remove(listFile(), ignored);
  }
} removeAtExit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto tags = FinderTags::decode(bytes);
  std::vector<std::string> names;
  for (const auto& [name, color] : tags) {
    require(!name.empty(), "no empty tag name");
    require(name.find('\n') == std::string::npos, "a name ends at its line feed");
    require(color == FinderTagColor::none || finderTagColorFromRaw(rawValue(color)) == color, "a known colour");
    names.push_back(name);
  }
  // Names of valid text without a NUL write and read back as they were.
  bool writable = true;
  for (const auto& name : names) writable = writable && unicode::isValidUTF8(name) && name.find('\0') == std::string::npos;
  if (writable) {
    std::vector<std::string> again;
    for (auto& [name, color] : FinderTags::decode(FinderTags::encode(names))) {
      require(color == FinderTags::color(name), "a written colour is the registry's");
      again.push_back(name);
    }
    require(again == names, "tag names round trip");
  }
  (void)FinderTags::merged(names, {{FinderTagColor::red, true}, {FinderTagColor::blue, false}}, {"Red", "x"}, {"x"});

  // The same bytes as the system's tag list, read into a registry of their own.
  {
    FILE* file = std::fopen(listFile().c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    FinderTagRegistry registry;
    registry.loadSystemTags(listFile());
    for (const auto& name : FinderTags::standardNames()) (void)registry.color(name);
  }
  return 0;
}
