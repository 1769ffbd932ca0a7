#pragma once

#include <expected>
#include <filesystem>

#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

// The absolute path of the running program's file (/proc/self/exe).
std::expected<std::filesystem::path, SystemError> executablePath();

}  // namespace sorvex
