#pragma once

#include <optional>
#include <string>
#include <string_view>

// Path services that ask the file system or the user database. Paths are byte strings.
namespace sorvex {

// The process's current folder; empty when it cannot be read.
std::string currentDirectoryPath();

// The home folder of a named user from the user database; none for an unknown user.
std::optional<std::string> homeDirectoryOfUser(std::string_view userName);

// The destination stored in the symbolic link at `path`, as written (not resolved further); none
// when `path` is no link or cannot be read.
std::optional<std::string> symbolicLinkDestination(std::string_view path);

// An absolute path with every symbolic link resolved the way the kernel walks it (see
// ResolvedPath): "link/.." is the link target's parent, a component that does not exist is kept
// as text, which is where a new item would be created, and a dangling link is followed to its
// target's text. What cannot be resolved stays text too: for showing a path, not for judging one.
// A relative path, or one holding a NUL byte, is returned unchanged.
std::string resolvingSymlinks(std::string_view absolutePath);

}  // namespace sorvex
