#include "SorvexCore/BatchSteps/PlacementStep.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>

#include <unicode/regex.h>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/Batch/BatchStepRegistry.h"
#include "SorvexCore/BatchSteps/BatchPattern.h"
#include "SorvexCore/BatchSteps/BatchRenameEngine.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/TextBytes.h"
#include "SorvexCore/Platform/FileMetadata.h"

namespace sorvex {

namespace {

std::vector<std::string> pieces(std::string_view path) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) result.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return result;
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string result;
  text.toUTF8String(result);
  return result;
}

// The nearest entry on the way to `folder` that is planned to exist and is no folder: a file there
// would make the move fail. None when the way is clear.
std::optional<std::filesystem::path> fileInTheWay(BatchContext& context, const std::filesystem::path& folder) {
  for (auto at = folder; at.has_relative_path(); at = at.parent_path()) {
    if (context.exists(at)) return context.isDirectory(at) ? std::nullopt : std::optional(at);
  }
  return std::nullopt;
}

}  // namespace

std::string PlacementStep::text(std::string_view key, std::string fallback) const {
  return paramString(p_, key, std::move(fallback));
}

std::string PlacementStep::pattern() const {
  if (!sort_) return text("destination", "");
  const auto by = text("by", "date");
  if (by == "kind") return "[KIND]";
  if (by == "extension") return "[EXT]";
  if (by == "letter") return "[L]";
  if (by == "regex") return "[R]";
  if (by == "custom") return text("pattern", "[KIND]");
  return text("datePattern", "[YYYY]/[MM]");
}

std::string PlacementStep::summary() const {
  if (sort_) {
    const auto shown = pattern();
    const auto verb = text("operation", "move") == "copy" ? "copy" : "move";
    return (shown == "[R]" ? "regex " + text("regex", "") : shown) + ", " + verb;
  }
  const auto destination = text("destination", "");
  return std::string(text("operation", "copy") == "copy" ? "copy" : "move") + " to " +
         (destination.empty() ? "?" : destination);
}

BatchStepPlan PlacementStep::plan(const std::vector<BatchItem>& items, BatchContext& context) const {
  BatchStepPlan result;
  auto fail = [&](std::string error) {
    result.output = items;
    result.error = std::move(error);
    return result;
  };
  std::unique_ptr<icu::RegexPattern> regex;
  const auto pattern = this->pattern();
  if (sort_) {
    if (text("by", "") == "regex") {
      const auto source = text("regex", "");
      if (source.empty()) return fail("Enter a regular expression");
      UErrorCode status = U_ZERO_ERROR;
      UParseError where;
      regex.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), UREGEX_CASE_INSENSITIVE, where, status));
      if (U_FAILURE(status) || !regex) return fail("Invalid regular expression");
    }
    if (isASCIIBlank(pattern)) return fail("Enter a folder pattern");
  } else if (isASCIIBlank(text("destination", ""))) {
    return fail("Enter a destination folder");
  }
  const auto dateSource = text("dateSource", "modified");
  const auto& exif = context.exifDate();
  if (dateSource == "exif" && !exif) return fail("EXIF dates are not available");
  const bool copy = text("operation", sort_ ? "move" : "copy") == "copy";
  const auto onConflict = text("onConflict", "block");
  const auto group = paramInt(p_, "group", 1);
  const auto base = text("base", "");

  std::unordered_set<std::string> reserved;
  for (const auto& item : items) {
    if (context.isCancelled()) break;
    auto stay = [&](std::filesystem::path where, std::string detail, BatchChangeStatus status) {
      result.changes.emplace_back(item.origin, item.url, std::move(where), BatchAction::none(), std::move(detail),
                                  std::move(status));
      result.output.push_back(item);
    };
    std::vector<std::string> groups;
    if (regex) {
      UErrorCode status = U_ZERO_ERROR;
      const auto name = icu::UnicodeString::fromUTF8(item.name());
      std::unique_ptr<icu::RegexMatcher> matcher(regex->matcher(name, status));
      if (matcher) matcher->setTimeLimit(BatchRenameEngine::regexTimeLimit, status);
      const bool found = U_SUCCESS(status) && matcher->find(status);
      if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) {
        stay(item.url, "", BatchChangeStatus::invalid("The regular expression takes too long"));
        continue;
      }
      if (U_FAILURE(status) || !found) {
        stay(item.url, "no match", BatchChangeStatus::warning("No match, left in place"));
        continue;
      }
      for (int index = 0; index <= matcher->groupCount(); ++index) {
        UErrorCode groupStatus = U_ZERO_ERROR;
        const auto start = matcher->start(index, groupStatus);
        groups.push_back(U_FAILURE(groupStatus) || start < 0 ? std::string() : toUTF8(matcher->group(index, groupStatus)));
      }
      if (group < 0 || group >= static_cast<std::int64_t>(groups.size())) {
        stay(item.url, "", BatchChangeStatus::invalid("No group " + std::to_string(group)));
        continue;
      }
    }
    std::optional<Date> date = item.modified;
    if (dateSource == "created") {
      date = item.created ? item.created : item.modified;
    } else if (dateSource == "exif") {
      // An earlier step's move may not have happened yet.
      auto captured = exif(fileStatus(item.url) ? item.url : item.origin);
      if (captured) date = captured;
    }
    const auto expanded = BatchPattern::expand(pattern, item, date, groups, static_cast<int>(group));
    const auto itemFolder = item.url.parent_path();
    std::filesystem::path folder;
    if (sort_) {
      const auto levels = pieces(expanded);
      if (levels.empty() || std::any_of(levels.begin(), levels.end(), [](const std::string& l) { return isASCIIBlank(l); })) {
        stay(item.url, "", BatchChangeStatus::warning("Empty folder name, left in place"));
        continue;
      }
      folder = BatchPattern::folder(base, itemFolder);
      for (const auto& level : levels) folder /= level;
    } else {
      folder = BatchPattern::folder(expanded, itemFolder);
    }
    const auto target = folder / item.url.filename();
    const auto standardTarget = standardizedPath(target);
    const auto standardItem = standardizedPath(item.url);
    if (standardTarget == standardItem) {
      result.output.push_back(item);
      continue;
    }
    if (item.isDirectory && standardTarget.native().starts_with(standardItem.native() + "/")) {
      stay(target, "", BatchChangeStatus::invalid("Cannot go into itself"));
      continue;
    }
    if (auto blocked = fileInTheWay(context, folder)) {
      stay(target, "", BatchChangeStatus::invalid("\"" + blocked->filename().string() + "\" is not a folder"));
      continue;
    }
    const auto key = BatchContext::reservationKey(target);
    const bool duplicate = reserved.contains(key);
    const bool exists = !duplicate && context.exists(target);
    auto finalTarget = target;
    auto status = BatchChangeStatus::ok();
    if (duplicate || exists) {
      if (onConflict == "keepBoth") {
        finalTarget = context.uniqueURL(target, reserved);
      } else if (onConflict == "skip") {
        stay(target, "skipped", BatchChangeStatus::warning(duplicate ? "Duplicate target, skipped" : "Exists, skipped"));
        continue;
      } else {
        status = BatchChangeStatus::conflict(duplicate ? "Duplicate target" : "Already exists");
      }
    }
    reserved.insert(BatchContext::reservationKey(finalTarget));
    if (status.kind() == BatchChangeStatus::Kind::ok) {
      if (!copy) context.noteRemoved(item.url);
      context.noteAdded(finalTarget, item.isDirectory);
    }
    std::string detail = copy ? "copy" : "";
    if (finalTarget != target) detail += (detail.empty() ? "as " : ", as ") + finalTarget.filename().string();
    result.changes.emplace_back(item.origin, item.url, finalTarget,
                                copy ? BatchAction::copy(finalTarget) : BatchAction::move(finalTarget),
                                std::move(detail), std::move(status));
    result.output.push_back(item.moved(finalTarget));
  }
  return result;
}

std::expected<void, BatchStepError> PlacementStep::execute(const std::vector<BatchPlannedChange>& changes,
                                                           BatchRunner& runner) const {
  auto done = runner.transfer(changes);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace sorvex
