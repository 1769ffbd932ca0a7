#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Extended attributes of one item, in the user namespace only: the name N of these functions is
// stored as "user." + N, so nothing here ever lists, reads or removes a security, system, trusted or
// ACL attribute. Every call acts on the item itself, never through a final symbolic link (Linux
// keeps no user attributes on links: writing one fails with EPERM). Failures are the errno value;
// a missing attribute is ENODATA.
namespace sorvex {

// The names without "user.", in the system's order.
std::expected<std::vector<std::string>, int> userAttributeNames(const std::filesystem::path& path);
// The value; E2BIG when it is longer than `maxBytes`.
std::expected<std::string, int> userAttribute(const std::filesystem::path& path, std::string_view name,
                                              std::size_t maxBytes = SIZE_MAX);
// Creates or replaces.
std::expected<void, int> setUserAttribute(const std::filesystem::path& path, std::string_view name,
                                          std::string_view value);
std::expected<void, int> removeUserAttribute(const std::filesystem::path& path, std::string_view name);

}  // namespace sorvex
