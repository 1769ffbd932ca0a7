#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sorvex::plugintool {

// The words after a sub-command: positional words, options with values and bare flags. Which
// option names take a value is the sub-command's choice ("valued"). Never fails.
struct Options {
  using Names = std::set<std::string, std::less<>>;

  std::vector<std::string> positional;  // words not beginning with "--", in order
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  Names flags;  // names without the leading "--"

  Options() = default;
  Options(const std::vector<std::string>& words, const Names& valued);

  // The last value given for the option.
  std::optional<std::string> value(std::string_view name) const;
  // Every value given for the option, in command-line order.
  const std::vector<std::string>& all(std::string_view name) const;
  bool flag(std::string_view name) const { return flags.contains(name); }
  std::optional<std::string> firstPositional() const;
};

}  // namespace sorvex::plugintool
