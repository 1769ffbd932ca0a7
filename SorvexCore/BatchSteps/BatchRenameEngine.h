#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "SorvexCore/BatchSteps/BatchRenamePreview.h"
#include "SorvexCore/BatchSteps/RenameItem.h"
#include "SorvexCore/BatchSteps/RenameRule.h"
#include "SorvexCore/Foundation/DateFormatter.h"
#include "SorvexCore/Foundation/UUID.h"

namespace sorvex {

// Turns names into new names by rule lists. Touches no file and never fails on a name: judging the
// result is `validate`'s work.
struct BatchRenameEngine {
  class Expression;  // a compiled regular expression, shared and never changed

  // A rule list ready to apply: compiled once per batch, applied per item.
  struct Compiled {
    std::vector<RenameRule> rules;  // the enabled ones, in order
    std::unordered_map<UUID, std::shared_ptr<const Expression>> regexes;
    std::unordered_map<std::string, DateFormatter> formatters;
    std::optional<std::string> error;  // "Invalid regular expression"

    explicit Compiled(const std::vector<RenameRule>& rules);

    // The new name, or the error of a rule that could not be applied.
    std::expected<std::string, std::string> apply(const RenameItem& item, std::int64_t index) const;
    // start + index × step, clamped to the 64-bit range, zero-padded to `digits` (at most 255).
    std::string counter(const RenameRule& rule, std::int64_t index) const;
    std::string date(const RenameRule& rule, const RenameItem& item) const;
  };

  // What the tokens [N], [E], [C], [D] and [P] of a template or insert rule expand from.
  struct Context {
    std::string base;
    std::string ext;
    const RenameItem& item;
    std::int64_t index;
    const RenameRule& rule;
    const Compiled& compiled;

    std::string expand(std::string_view text) const;
  };

  // How long one regular expression may work on one name, in ICU's steps (about milliseconds).
  static constexpr std::int32_t regexTimeLimit = 200;
  // How long a name may grow, in bytes, while its rules work on it: far past any file system's
  // limit, so a later rule may still shorten it, yet rules that each multiply the name (a match of
  // nothing, a token named twice) stop long before memory does.
  static constexpr std::size_t longestWorkingName = 16 * 1024;

  static std::string changeCase(std::string_view text, RenameCase style);
  // Compiles and applies for one item; a pattern that does not compile works as literal text.
  static std::string newName(const RenameItem& item, std::int64_t index, const std::vector<RenameRule>& rules);

  // Never `ruleError`, `duplicate` or `exists`.
  static RenameStatus validate(std::string_view name, std::string_view old);
  // `existingNames`: folder path to the names in it, for collisions with items outside the batch.
  static BatchRenamePreview preview(const std::vector<RenameItem>& items, const std::vector<RenameRule>& rules,
                                    const std::unordered_map<std::string, std::vector<std::string>>& existingNames);
};

}  // namespace sorvex
