#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace sorvex {

// The login name of a user id from the user database (getpwuid_r); none when there is no entry.
std::optional<std::string> userName(uid_t uid);
// The home folder of a user id from the user database, whatever $HOME says; none without one.
std::optional<std::filesystem::path> userHomeDirectory(uid_t uid);
// The home folder of a login name from the user database (getpwnam_r); none without an entry.
std::optional<std::filesystem::path> userHomeDirectory(const std::string& loginName);
// The same for the user this process runs as.
std::optional<std::filesystem::path> currentUserHomeDirectory();
// The full name of the user this process runs as: the first comma-separated field of the user
// database's comment (GECOS) field, else the login name; empty without an entry.
std::string currentUserFullName();

}  // namespace sorvex
