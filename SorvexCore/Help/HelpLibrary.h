#pragma once

#include <optional>
#include <string_view>

#include "SorvexCore/Help/HelpPage.h"

namespace sorvex {

class HelpLibrary {
 public:
  // Reads one Markdown help page with its optional "---" front matter. Lenient: every text gives
  // a page (a text without front matter is all body, with the default fields), so the result is
  // never empty; callers still treat an empty result as an unreadable page.
  static std::optional<HelpPage> parse(std::string_view text, std::string_view fallbackID);
};

}  // namespace sorvex
