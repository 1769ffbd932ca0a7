#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

// The one folder of per-user files of the whole system, computed on every call (nothing is
// created or cached): $SORVEX_SUPPORT_DIR when set and not empty ("~" expanded, a relative path
// taken from the current folder; "Sorvex" is not appended), else $XDG_DATA_HOME/Sorvex, else
// ~/.local/share/Sorvex. Without any home folder: $XDG_RUNTIME_DIR/Sorvex, else the checked
// per-user temporary folder.
std::filesystem::path supportDirectory();

// "Sorvex" in the XDG data folder whatever $SORVEX_SUPPORT_DIR says: the catalogues' default
// home of user themes ("Themes") and keyboard profiles ("Profiles").
std::filesystem::path applicationDataDirectory();
std::filesystem::path defaultUserThemesDirectory();
std::filesystem::path defaultUserProfilesDirectory();

// Creates the folder with every missing parent, each new folder with `mode` less the umask (the
// XDG rule for per-user data is 0700). An existing folder, or a symlink to one, is no error.
std::expected<void, SystemError> createDirectories(const std::filesystem::path& folder, mode_t mode = 0700);

}  // namespace sorvex
