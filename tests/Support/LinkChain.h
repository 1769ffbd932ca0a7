#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace sorvex::testing {

// `levels` folders with `nameLength`-byte names, each inside the one before, starting in `top`,
// and in each folder a link "a" to the next: `top`/a/a/…/a is a short path whose real path is
// longer than the kernel takes as one text. With an `up` target, the deepest folder holds a link
// "up" to it. Made through descriptors, as no path text reaches the deepest folders. Returns the
// real path of the deepest folder.
inline std::string makeLinkChain(const std::filesystem::path& top, int levels, const std::string& up = {},
                                 std::size_t nameLength = 243) {
  const std::string name(nameLength, 'n');
  int folder = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string deep = std::filesystem::canonical(top).string();
  bool made = folder >= 0;
  for (int level = 0; made && level < levels; ++level) {
    made = ::mkdirat(folder, name.c_str(), 0755) == 0 && ::symlinkat(name.c_str(), folder, "a") == 0;
    int next = made ? ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(folder);
    folder = next;
    made = folder >= 0;
    deep += "/" + name;
  }
  if (made && !up.empty()) made = ::symlinkat(up.c_str(), folder, "up") == 0;
  if (folder >= 0) ::close(folder);
  if (!made) throw std::runtime_error("cannot make the link chain in " + top.string());
  return deep;
}

// `top`/a/a/…/a with `levels` links.
inline std::string linkChainPath(const std::filesystem::path& top, int levels) {
  std::string path = top.string();
  for (int level = 0; level < levels; ++level) path += "/a";
  return path;
}

}  // namespace sorvex::testing
