#pragma once

#include <string_view>

namespace sorvex::BuildInfo {

// The version of the running build. There is no information file to read it from on this
// platform, so it is the version every program of this build reports.
inline constexpr std::string_view version = "1.0";

}  // namespace sorvex::BuildInfo
