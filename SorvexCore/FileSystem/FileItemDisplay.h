#pragma once

#include <string>

#include "SorvexCore/FileSystem/FileItem.h"
#include "SorvexCore/Foundation/DisplayFormat.h"

namespace sorvex {

namespace SizeFormatter {

// The size column: "<UP>" for "..", "<DIR>" for a folder without a size, nothing for another
// item without one, up to 999999 the full digits, above that the compact text.
std::string column(const FileItem& item);

}  // namespace SizeFormatter

std::string permissionString(const FileItem& item);

}  // namespace sorvex
