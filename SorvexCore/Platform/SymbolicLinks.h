#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

// Every symbolic link below a folder, as paths relative to it ("lib/up"), in walking order. The
// walk goes by descriptors and never follows a link, so a link to a folder is reported, not
// entered. `skip` sees each entry's relative path and whether it is a folder; a skipped folder
// is not entered. A folder that cannot be read is an error (its relative path and the reason):
// a link in it would go unseen.
std::expected<std::vector<std::string>, SystemError> symbolicLinksBelow(
    const std::filesystem::path& folder, const std::function<bool(std::string_view relative, bool isFolder)>& skip);

}  // namespace sorvex
