/*
 * Works out a target folder for each item from a pattern and plans a move or copy into it. The
 * settings are checked and read once into a set of rules; a planner then takes the items in order,
 * expands the pattern, rejects impossible targets and settles name clashes. It updates the shared
 * context as it goes, so each item is judged against the places already given out. Execution hands
 * the finished changes to the runner as a single transfer.
 */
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

// Splits at "/" and drops empty parts: "2024//05/" gives "2024" and "05", and an empty path gives
// nothing.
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
  // Levels that do not exist yet are passed over, and the first one that exists decides. For
  // "/a/b/c" where only "/a" exists, a folder "/a" clears the way and a file "/a" blocks it. The
  // climb ends at the root.
  for (auto at = folder; at.has_relative_path(); at = at.parent_path()) {
    if (context.exists(at)) return context.isDirectory(at) ? std::nullopt : std::optional(at);
  }
  return std::nullopt;
}

}  // namespace

std::string PlacementStep::text(std::string_view key, std::string fallback) const {
  return paramString(p_, key, std::move(fallback));
}

// Sorting choices are turned into pattern tokens here, so planning handles them all by one path.
// An unknown choice falls back to the date pattern.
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

// The default operation is move when sorting and copy otherwise; planning uses the same defaults,
// and the two must agree for the text to be true.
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

namespace {

// What the step's settings make of every item, read once.
struct PlacementRules {
  bool sort = false;
  bool copy = false;
  std::string pattern;
  // Set only when sorting by a regular expression; null means items are not matched at all.
  std::unique_ptr<icu::RegexPattern> regex;
  std::string dateSource;
  std::string onConflict;
  // Index into the match's groups, where 0 is the whole match.
  std::int64_t group = 1;
  // Used only when sorting: the folder under which the pattern's levels are created.
  std::string base;
};

// Plans each item's place in turn: the folder its pattern names, or why it stays where it is.
// Targets already given out are reserved, so two items never get one.
class PlacementPlanner {
 public:
  PlacementPlanner(const PlacementRules& rules, BatchContext& context, BatchStepPlan& result)
      : rules_(rules), context_(context), result_(result) {}

  // The checks run from the item's own name to the state of the target. Each early return has
  // already put the item in the output, so no item handled here is lost to later steps.
  void place(const BatchItem& item) {
    std::vector<std::string> groups;
    if (rules_.regex && !matchGroups(item, groups)) return;
    const auto expanded = BatchPattern::expand(rules_.pattern, item, dateOf(item), groups, static_cast<int>(rules_.group));
    auto folder = folderFor(item, expanded);
    if (!folder) return;
    const auto target = *folder / item.url.filename();
    const auto standardTarget = standardizedPath(target);
    const auto standardItem = standardizedPath(item.url);
    // The item is already where it belongs, so it passes on without a planned change.
    if (standardTarget == standardItem) {
      result_.output.push_back(item);
      return;
    }
    // Moving or copying "/a/b" to "/a/b/x/b" would put a folder inside itself. The added "/" keeps
    // a target such as "/a/bc" from being caught.
    if (item.isDirectory && standardTarget.native().starts_with(standardItem.native() + "/")) {
      stay(item, target, "", BatchChangeStatus::invalid("Cannot go into itself"));
      return;
    }
    if (auto blocked = fileInTheWay(context_, *folder)) {
      stay(item, target, "", BatchChangeStatus::invalid("\"" + blocked->filename().string() + "\" is not a folder"));
      return;
    }
    claim(item, target);
  }

 private:
  // Records why the item is not placed, with no action to run, and hands it on unchanged.
  void stay(const BatchItem& item, std::filesystem::path where, std::string detail, BatchChangeStatus status) {
    result_.changes.emplace_back(item.origin, item.url, std::move(where), BatchAction::none(), std::move(detail),
                                 std::move(status));
    result_.output.push_back(item);
  }

  // The regular expression's groups in the item's name; an item without a match, or without the
  // chosen group, stays.
  bool matchGroups(const BatchItem& item, std::vector<std::string>& groups) {
    UErrorCode status = U_ZERO_ERROR;
    const auto name = icu::UnicodeString::fromUTF8(item.name());
    std::unique_ptr<icu::RegexMatcher> matcher(rules_.regex->matcher(name, status));
    // Some expressions backtrack for a very long time on certain names; the limit turns that into
    // an error status.
    if (matcher) matcher->setTimeLimit(BatchRenameEngine::regexTimeLimit, status);
    const bool found = U_SUCCESS(status) && matcher->find(status);
    // Running out of time or stack is told apart from a plain miss, because here the expression
    // needs changing and not the name.
    if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) {
      stay(item, item.url, "", BatchChangeStatus::invalid("The regular expression takes too long"));
      return false;
    }
    if (U_FAILURE(status) || !found) {
      stay(item, item.url, "no match", BatchChangeStatus::warning("No match, left in place"));
      return false;
    }
    // groupCount leaves out group 0, hence the "<=". A group that took no part in the match has
    // start -1 and is kept as an empty string, so later groups keep their index: "(\w+)-(\d+)?" on
    // "ab-" gives "ab-", "ab" and "".
    for (int index = 0; index <= matcher->groupCount(); ++index) {
      UErrorCode groupStatus = U_ZERO_ERROR;
      const auto start = matcher->start(index, groupStatus);
      groups.push_back(U_FAILURE(groupStatus) || start < 0 ? std::string() : toUTF8(matcher->group(index, groupStatus)));
    }
    // The size includes group 0, so an expression with two groups accepts 0 to 2.
    if (rules_.group < 0 || rules_.group >= static_cast<std::int64_t>(groups.size())) {
      stay(item, item.url, "", BatchChangeStatus::invalid("No group " + std::to_string(rules_.group)));
      return false;
    }
    return true;
  }

  // The modification date is the fallback throughout: it stands in for a missing creation date and
  // for a file without a capture date. The result is empty when that is missing too.
  std::optional<Date> dateOf(const BatchItem& item) const {
    std::optional<Date> date = item.modified;
    if (rules_.dateSource == "created") {
      date = item.created ? item.created : item.modified;
    } else if (rules_.dateSource == "exif") {
      // An earlier step's move may not have happened yet.
      auto captured = context_.exifDate()(fileStatus(item.url) ? item.url : item.origin);
      if (captured) date = captured;
    }
    return date;
  }

  // Sorting puts the item in the pattern's folders under the base; a move or copy names the folder
  // itself. An empty folder name keeps the item where it is.
  std::optional<std::filesystem::path> folderFor(const BatchItem& item, const std::string& expanded) {
    const auto itemFolder = item.url.parent_path();
    if (!rules_.sort) return BatchPattern::folder(expanded, itemFolder);
    const auto levels = pieces(expanded);
    // A pattern can expand to nothing or to a blank level, which would drop a folder level or
    // create one without a visible name.
    if (levels.empty() || std::any_of(levels.begin(), levels.end(), [](const std::string& l) { return isASCIIBlank(l); })) {
      stay(item, item.url, "", BatchChangeStatus::warning("Empty folder name, left in place"));
      return std::nullopt;
    }
    auto folder = BatchPattern::folder(rules_.base, itemFolder);
    // With the base resolved to "/d", an expansion of "2024/05" gives "/d/2024/05".
    for (const auto& level : levels) folder /= level;
    return folder;
  }

  // A target taken by an earlier item or already there is settled by the conflict rule: another
  // name, the item skipped, or the change planned as a conflict.
  void claim(const BatchItem& item, const std::filesystem::path& target) {
    const auto key = BatchContext::reservationKey(target);
    const bool duplicate = reserved_.contains(key);
    // Earlier placements are noted in the context too, so the reservation is tested first to
    // report a duplicate and not an existing file.
    const bool exists = !duplicate && context_.exists(target);
    auto finalTarget = target;
    auto status = BatchChangeStatus::ok();
    if (duplicate || exists) {
      if (rules_.onConflict == "keepBoth") {
        finalTarget = context_.uniqueURL(target, reserved_);
      } else if (rules_.onConflict == "skip") {
        stay(item, target, "skipped",
             BatchChangeStatus::warning(duplicate ? "Duplicate target, skipped" : "Exists, skipped"));
        return;
      } else {
        status = BatchChangeStatus::conflict(duplicate ? "Duplicate target" : "Already exists");
      }
    }
    // A conflicting target is reserved as well, so a later item aiming at it is reported as a
    // duplicate.
    reserved_.insert(BatchContext::reservationKey(finalTarget));
    // Only changes that can go ahead alter the planned state. A copy leaves its source in place,
    // so just the target is added.
    if (status.kind() == BatchChangeStatus::Kind::ok) {
      if (!rules_.copy) context_.noteRemoved(item.url);
      context_.noteAdded(finalTarget, item.isDirectory);
    }
    std::string detail = rules_.copy ? "copy" : "";
    // A renamed copy reads "copy, as" and the new name; a renamed move only "as" and the name.
    if (finalTarget != target) detail += (detail.empty() ? "as " : ", as ") + finalTarget.filename().string();
    result_.changes.emplace_back(item.origin, item.url, finalTarget,
                                 rules_.copy ? BatchAction::copy(finalTarget) : BatchAction::move(finalTarget),
                                 std::move(detail), std::move(status));
    // Later steps work on the item at its target, which for a copy means the copy and not the
    // source.
    result_.output.push_back(item.moved(finalTarget));
  }

  // The rules, context and result are borrowed and must outlive the planner.
  const PlacementRules& rules_;
  BatchContext& context_;
  BatchStepPlan& result_;
  std::unordered_set<std::string> reserved_;
};

}  // namespace

BatchStepPlan PlacementStep::plan(const std::vector<BatchItem>& items, BatchContext& context) const {
  BatchStepPlan result;
  // A setting that makes the step impossible ends planning with an error and passes every item on
  // unchanged.
  auto fail = [&](std::string error) {
    result.output = items;
    result.error = std::move(error);
    return result;
  };
  PlacementRules rules;
  rules.sort = sort_;
  rules.pattern = this->pattern();
  if (sort_) {
    if (text("by", "") == "regex") {
      const auto source = text("regex", "");
      if (source.empty()) return fail("Enter a regular expression");
      UErrorCode status = U_ZERO_ERROR;
      UParseError where;
      rules.regex.reset(
          icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), UREGEX_CASE_INSENSITIVE, where, status));
      // Compiling once here catches a bad expression before an item is touched and lets all items
      // share the result.
      if (U_FAILURE(status) || !rules.regex) return fail("Invalid regular expression");
    }
    if (isASCIIBlank(rules.pattern)) return fail("Enter a folder pattern");
  } else if (isASCIIBlank(text("destination", ""))) {
    return fail("Enter a destination folder");
  }
  rules.dateSource = text("dateSource", "modified");
  // Checked up front because dateOf calls the reader without testing for it.
  if (rules.dateSource == "exif" && !context.exifDate()) return fail("EXIF dates are not available");
  rules.copy = text("operation", sort_ ? "move" : "copy") == "copy";
  // The default "block" matches neither "keepBoth" nor "skip", so a clash becomes a conflict.
  rules.onConflict = text("onConflict", "block");
  rules.group = paramInt(p_, "group", 1);
  rules.base = text("base", "");

  PlacementPlanner planner(rules, context, result);
  for (const auto& item : items) {
    if (context.isCancelled()) break;
    planner.place(item);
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
