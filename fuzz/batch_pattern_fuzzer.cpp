// libFuzzer target: folder patterns, typed folders, dates and date shifts of batch steps. Input:
// a flags byte, then NUL-separated pattern, item name, typed folder, date text, shift text, groups.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "SorvexCore/Batch/BatchItem.h"
#include "SorvexCore/BatchSteps/BatchPattern.h"

using namespace sorvex;
using sorvex::fuzz::require;

namespace {

std::size_t countOf(std::string_view text, char c) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)); }

// Whatever the text, the result must hold no separator and be neither dot name. The second pass
// catches a replacement that itself leaves something to replace.
void checkSanitized(std::string_view text) {
  std::string clean = BatchPattern::sanitize(text);
  require(clean.find('/') == std::string::npos && clean.find(':') == std::string::npos, "no separators");
  require(clean != "." && clean != "..", "no dot names");
  require(BatchPattern::sanitize(clean) == clean, "sanitizing twice changes nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> parts;
  // There are always five fields: once the NULs run out, the ones left are empty views, so the
  // indexing below stays in range.
  while (parts.size() < 5) {
    auto end = rest.find('\0');
    parts.push_back(rest.substr(0, end));
    // Without the npos case, end + 1 would wrap to 0 and the same text would be read again as the
    // next field.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  std::vector<std::string> groups;
  // The <= lets an empty last group through: "a\0" gives "a" and "", and an empty rest gives one
  // empty group.
  for (std::size_t at = 0; at <= rest.size() && groups.size() < 12;) {
    auto end = std::min(rest.find('\0', at), rest.size());
    groups.emplace_back(rest.substr(at, end - at));
    at = end + 1;
  }
  const std::string_view pattern = parts[0];
  std::string name(parts[1]);
  // The name must stay one component, since joining a path that starts with a slash would drop
  // "/base/sub".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) name = "item.txt";

  std::optional<Date> date = BatchDate::parse(parts[3]);
  if (date) {
    std::string written = BatchDate::format(*date);
    auto again = BatchDate::parse(written);
    require(again.has_value() && BatchDate::format(*again) == written, "a written date reads back");
  }
  if (auto shift = BatchDate::parseShift(parts[4])) {
    require(std::isfinite(*shift) && std::fabs(*shift) <= 1e10, "a shift is finite and bounded");
  }
  // Odd flags give a date of flags times 365 days, so 3 gives 94608000 seconds. The 64-bit cast
  // matters: 255 would overflow an int. Even flags leave the date empty, so expanding without one
  // is tried too.
  if (!date && (flags & 1)) date = dateFromParts(static_cast<std::int64_t>(flags) * 86400 * 365, 0);

  BatchItem item(std::filesystem::path("/base/sub") / name, (flags & 2) != 0, date, date, 12);
  // The high four bits give -2 to 13, so negative numbers and zero are reached.
  std::string expanded = BatchPattern::expand(pattern, item, date, groups, static_cast<int>(flags >> 4) - 2);
  if (pattern.find('[') == std::string_view::npos) require(expanded == pattern, "a pattern without tokens stays");
  // Groups are raw input and may hold slashes, so only those of the pattern itself may remain.
  require(countOf(expanded, '/') <= countOf(pattern, '/'), "values bring no slash");
  require(countOf(expanded, ':') <= countOf(pattern, ':'), "values bring no colon");
  for (std::string_view value : {BatchPattern::kindFolder(item), BatchPattern::extensionFolder(item),
                                 BatchPattern::letterFolder(item)}) {
    require(!value.empty(), "a derived folder name is never empty");
  }
  checkSanitized(pattern);
  checkSanitized(parts[2]);

  auto folder = BatchPattern::folder(parts[2], "/base/sub");
  require(folder.is_absolute(), "a typed folder is absolute");
  for (const auto& component : folder) require(component != "." && component != "..", "a typed folder is standardized");
  return 0;
}
