#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "SorvexCore/Operations/OperationError.h"

namespace sorvex {

// A name that replaces an item's last component must stay one component in the same folder:
// "", ".", "..", a "/" or a NUL byte would put the item elsewhere (an absolute name replaces the
// whole path when appended). Fails with the invalid-name error naming `item`.
std::expected<void, OperationError> checkNewItemName(std::string_view name, const std::filesystem::path& item = {});

// A new folder may nest ("a/b"), but every part must be a plain name: no absolute path, no "." or
// ".." part, no NUL byte, not empty.
std::expected<void, OperationError> checkNewFolderName(std::string_view name, const std::filesystem::path& parent = {});

}  // namespace sorvex
