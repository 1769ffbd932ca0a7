#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sorvex::testing {

// A fresh folder removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view leaf) const { return path_ / leaf; }

  // Writes a file (creating parent folders) and returns its path.
  std::filesystem::path write(std::string_view relative, std::string_view contents = {}) const;
  std::filesystem::path mkdir(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

// Writes `count` files named `prefix` and a number (0 up) into the existing `folder`, each holding
// `contents`, through the folder's descriptor: a fixture of tens of thousands of files costs a
// system call or two per file, not a stream and a path each.
void writeNumberedFiles(const std::filesystem::path& folder, std::string_view prefix, int count,
                        std::string_view contents = {});

std::string readFile(const std::filesystem::path& path);
// Every file and folder below `folder` (relative paths), with the contents of the files ("/" for
// a folder); empty for a folder that cannot be read.
std::map<std::string, std::string> treeOf(const std::filesystem::path& folder);
// The names in a folder, sorted; none for a folder that is not there.
std::vector<std::string> namesIn(const std::filesystem::path& folder);

// Paths of the built programs and the source tree.
std::filesystem::path binaryPath(std::string_view program);
std::filesystem::path sourcePath(std::string_view relative);

struct CommandResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};
// Runs "sh -c command" with the given standard input and collects its output. Its PATH is
// searchPath().
CommandResult runShell(const std::string& command, std::string_view input = {});

// This program's PATH with the folder of the real python3 first on it in front, so that "python3"
// runs the interpreter itself rather than a wrapper that costs more than most runs it starts
// (pyenv's shims start a dozen shells).
const std::string& searchPath();

}  // namespace sorvex::testing
