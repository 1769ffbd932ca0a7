#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Platform/Date.h"

namespace sorvex {

struct BatchItem;

// Folder patterns such as "[YYYY]/[MM]" and the folder names derived from an item.
struct BatchPattern {
  // Tokens: YYYY YY MM MMM DD HH (from `date`; empty without one), KIND EXT L N NAME P, R (the
  // group `selectedGroup`) and one digit (that group). Token names ignore case; any other bracket
  // text is copied as written. Token values are sanitized; the pattern's own text is not.
  static std::string expand(std::string_view pattern, const BatchItem& item, std::optional<Date> date,
                            const std::vector<std::string>& groups, int selectedGroup);
  static std::string kindFolder(const BatchItem& item);
  static std::string extensionFolder(const BatchItem& item);
  static std::string letterFolder(const BatchItem& item);
  // "/" and ":" become "-", blanks go at both ends, "." and ".." become "_".
  static std::string sanitize(std::string_view text);
  // A typed folder: empty is `base`; "~" and "~user" start at a home folder; an absolute path
  // stands alone; anything else is below `base`. Standardized.
  static std::filesystem::path folder(std::string_view text, const std::filesystem::path& base);
};

// The dates and date shifts typed into step parameters, in the current time zone.
struct BatchDate {
  // "yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", the same two with "T", or "yyyy-MM-dd".
  static std::optional<Date> parse(std::string_view text);
  // Signed amounts with units d, h, m ("+1d -2h", "1.5d"); a bare trailing number counts as days.
  // Seconds; none for anything else, and for totals beyond ±1e10 seconds.
  static std::optional<double> parseShift(std::string_view text);
  // "yyyy-MM-dd HH:mm".
  static std::string format(Date date);
};

}  // namespace sorvex
