#pragma once

#include <compare>
#include <string_view>

// Version texts of plugins and of the host: up to four dot-separated numbers, optionally followed
// by a "-" pre-release or "+" build suffix ("1.2.0", "2.0-beta", "10.0+build").
namespace sorvex::PluginVersion {

bool isValid(std::string_view version);
// less: `a` is the older version. Missing numbers count as 0 (1.2 == 1.2.0); with equal numbers a
// pre-release (any "-") is older than a release; build suffixes do not count.
std::strong_ordering compare(std::string_view a, std::string_view b);

}  // namespace sorvex::PluginVersion
