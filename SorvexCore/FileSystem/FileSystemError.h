#pragma once

#include <filesystem>
#include <string>

namespace sorvex {

// A failed change of one item (tags, attributes, flags, permissions, dates). The text names the
// item as the system does: "<last path component>: <system text>".
struct FileSystemError {
  enum class Kind {
    system,      // a system call failed with `code`
    noSuchFile,  // the item's status cannot be read (`code` ENOENT or the failing errno)
    cancelled,   // a stop was requested during a walk (`code` ECANCELED)
  };
  Kind kind = Kind::system;
  int code = 0;
  std::filesystem::path path;

  static FileSystemError system(int code, std::filesystem::path path) { return {Kind::system, code, std::move(path)}; }
  static FileSystemError noSuchFile(int code, std::filesystem::path path) { return {Kind::noSuchFile, code, std::move(path)}; }
  static FileSystemError cancelled();

  std::string description() const;
  friend bool operator==(const FileSystemError&, const FileSystemError&) = default;
};

}  // namespace sorvex
