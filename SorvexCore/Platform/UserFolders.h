#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

// $HOME when it is an absolute path, else the passwd entry's home; empty when neither exists.
std::filesystem::path homeDirectory();
// The user's login shell: $SHELL, else the passwd entry's shell, each only when it is an
// executable file at an absolute path; else "/bin/sh".
std::filesystem::path loginShell();
// $XDG_DATA_HOME when absolute, else ~/.local/share (empty without a home folder).
std::filesystem::path xdgDataHome();
// $XDG_CONFIG_HOME when absolute, else ~/.config (empty without a home folder).
std::filesystem::path xdgConfigHome();
// $XDG_CACHE_HOME when absolute, else ~/.cache (empty without a home folder).
std::filesystem::path xdgCacheHome();
// $TMPDIR when absolute, else /tmp (without a trailing "/").
std::filesystem::path temporaryDirectory();

// "~" → the home folder, "~/x" → home/x; anything else (including "~user") unchanged, as is
// everything when there is no home folder.
std::string expandTilde(std::string_view path);
// As expandTilde, and "~user" or "~user/x" from the user database; unchanged when the home folder
// is unknown.
std::string expandTildeAndUser(std::string_view path);
// The inverse for display: the home folder → "~", a path inside it → "~/…"; others unchanged.
std::string abbreviateWithTilde(const std::filesystem::path& path);

// Creates the folder (mode 0700, missing parents likewise) or checks the existing one: it must be a
// real folder, not a symlink, owned by this user. Returns the path.
std::expected<std::filesystem::path, SystemError> ensurePrivateDirectory(const std::filesystem::path& path);

// The per-user private folder "sorvex-<uid>" under temporaryDirectory(), checked as above. Anything
// with a predictable name that would go into the temporary folder goes in here.
std::expected<std::filesystem::path, SystemError> perUserTemporaryDirectory();

}  // namespace sorvex
