#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sorvex {

// The path with "." and ".." segments, repeated "/" and a trailing "/" removed ("/" stays "/").
std::filesystem::path standardizedPath(const std::filesystem::path& path);
// Whether standardizing would leave the text as it is.
bool isStandardized(std::string_view path);
// The item's name however its path is spelt: the last real component ("dir" for "/T/dir/" and
// "/T/dir/."), the path itself when it has none ("/").
std::string lastNamedComponent(const std::filesystem::path& path);
// Its text; a path that is standard already is only copied, never taken apart.
std::string standardizedString(const std::filesystem::path& path);
// The same without a copy: the path's own text when standard, else the text built in `storage`.
std::string_view standardizedString(const std::filesystem::path& path, std::string& storage);
// The folder part of a standardized path's text, as `parent_path()` gives it ("/a" gives "/").
std::string_view parentOfStandardized(std::string_view path);

// The file URL of an absolute path ("file:///tmp/a%20b"): every byte outside the URL's plain path
// characters is percent-encoded, so names that are not UTF-8 survive the round trip.
std::string fileURLString(const std::filesystem::path& path);
// The path of a "file://" URL (empty host or "localhost"). Fails with a short reason for any
// other URL, a broken escape, or a NUL byte.
std::expected<std::filesystem::path, std::string> pathFromFileURL(std::string_view url);

}  // namespace sorvex
