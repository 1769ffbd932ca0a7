/*
 * Plans and carries out changes to dates, permissions, hidden and locked flags and extended
 * attributes. The plan first validates the parameters, then compares each item's current
 * attributes with the requested ones and collects only the differences into one change per item,
 * with a note and a status. Paths never change, so the output list equals the input. Execution
 * passes the planned changes to the runner; the disk is only read before that.
 */
#include "SorvexCore/BatchSteps/AttributesStep.h"

#include <cmath>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchStepRegistry.h"
#include "SorvexCore/BatchSteps/AttributeChanges.h"
#include "SorvexCore/BatchSteps/BatchPattern.h"
#include "SorvexCore/FileSystem/FileAttributes.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/FileMetadata.h"

namespace sorvex {

namespace {

constexpr std::string_view kMinus = "\u2212 ";

// Empty when either the date or the shift is missing, which the plan takes as nothing to change.
// The cast drops whatever is finer than the date's own tick.
std::optional<Date> shifted(std::optional<Date> date, std::optional<double> seconds) {
  if (!date || !seconds) return std::nullopt;
  return *date + std::chrono::duration_cast<Date::duration>(Seconds(*seconds));
}

// Under a second apart counts as the same date.
bool differs(Date next, const std::optional<Date>& current) {
  // An unknown current date always differs. With a known one, 0.4 seconds apart plans nothing and
  // exactly 1.0 plans a change, in either direction.
  return !current || std::abs(secondsSince1970(next) - secondsSince1970(*current)) >= 1.0;
}

}  // namespace

std::string AttributesStep::text(std::string_view key, std::string fallback) const {
  return paramString(p_, key, std::move(fallback));
}

std::string AttributesStep::summary() const {
  std::vector<std::string> parts;
  const auto modified = text("modified", "keep");
  if (modified == "set") parts.push_back("modified " + text("modifiedValue", ""));
  else if (modified == "shift") parts.push_back("modified " + text("modifiedShift", ""));
  else if (modified == "exif") parts.push_back("modified from EXIF");
  else if (modified == "now") parts.push_back("modified now");
  const auto created = text("created", "keep");
  if (created == "set") parts.push_back("created " + text("createdValue", ""));
  else if (created == "shift") parts.push_back("created " + text("createdShift", ""));
  else if (created == "exif") parts.push_back("created from EXIF");
  else if (created == "modified") parts.push_back("created = modified");
  // Text that does not parse is left out of the summary; validate is what reports it.
  if (auto mode = FileAttributes::parsePermissions(text("permissions", ""))) {
    parts.push_back(FileAttributes::symbolic(*mode) + (paramBool(p_, "recursive", false) ? " recursive" : ""));
  }
  if (auto hidden = text("hidden", "keep"); hidden != "keep") parts.push_back(hidden == "set" ? "hidden" : "visible");
  if (auto locked = text("locked", "keep"); locked != "keep") parts.push_back(locked == "set" ? "locked" : "unlocked");
  const auto xattrs = text("xattrs", "keep");
  if (xattrs == "quarantine") parts.push_back("no quarantine");
  else if (xattrs == "all") parts.push_back("no extended attributes");
  return parts.empty() ? "No changes" : joined(parts);
}

// Returns the first problem found, permissions before dates and modified before created, or
// nothing when the step can be planned.
std::optional<std::string> AttributesStep::validate(const BatchContext&) const {
  const auto permissions = text("permissions", "");
  // Blank text means no permissions are asked for, so only other text that fails to parse is an
  // error.
  const bool blank = permissions.find_first_not_of(" \t") == std::string::npos;
  if (!blank && !FileAttributes::parsePermissions(permissions)) return "Permissions must be octal (644) or rwxr-xr-x";
  // The parameter keys are built from the name: "modified" leads to "modifiedValue" and
  // "modifiedShift".
  for (std::string name : {"modified", "created"}) {
    const auto mode = text(name, "keep");
    if (mode == "set" && !BatchDate::parse(text(name + "Value", ""))) {
      return "Enter the " + name + " date as 2026-10-29 14:30";
    }
    if (mode == "shift" && !BatchDate::parseShift(text(name + "Shift", ""))) {
      return "Enter the " + name + " shift as +1d, -2h or 30m";
    }
    if (mode == "exif" && !BatchStepRegistry::exifDate) return "EXIF dates are not available";
  }
  return std::nullopt;
}

BatchStepPlan AttributesStep::plan(const std::vector<BatchItem>& items, BatchContext& context) const {
  BatchStepPlan result;
  result.output = items;
  // An invalid step plans no changes but still hands its items on, since the output was filled in
  // above.
  if (auto error = validate(context)) {
    result.error = std::move(error);
    return result;
  }
  // Read once, so every item set to the present time gets the same date.
  const Date now = Clock::shared()->now();
  const auto& exif = context.exifDate();
  const auto modifiedMode = text("modified", "keep");
  const auto createdMode = text("created", "keep");
  const auto permissions = FileAttributes::parsePermissions(text("permissions", ""));
  const bool recursiveAsked = paramBool(p_, "recursive", false);
  const auto hiddenMode = text("hidden", "keep");
  const auto lockedMode = text("locked", "keep");
  const auto xattrs = text("xattrs", "keep");

  for (const auto& item : items) {
    // Cancelling keeps the rows planned so far.
    if (context.isCancelled()) break;
    // An item's url may not exist yet while planning, for instance when an earlier step is still
    // to create it. The current values then come from the origin, while the change is still aimed
    // at the url.
    const auto& file = fileStatus(item.url) ? item.url : item.origin;
    const auto info = FileAttributes::info(file);
    const auto currentModified = info ? info->modified : item.modified;
    const auto currentCreated = info ? info->created : item.created;
    BatchAttributeChange change;
    change.url = item.url;
    std::vector<std::string> notes;
    std::optional<std::string> warning;
    // Shared by both dates, so one missing date is enough to set the item's warning. A directory
    // is never passed to the reader and always gets the warning.
    auto exifDate = [&]() -> std::optional<Date> {
      std::optional<Date> date;
      if (!item.isDirectory && exif) date = exif(file);
      if (!date) warning = "No EXIF date";
      return date;
    };

    std::optional<Date> newModified;
    if (modifiedMode == "set") newModified = BatchDate::parse(text("modifiedValue", ""));
    else if (modifiedMode == "shift") newModified = shifted(currentModified, BatchDate::parseShift(text("modifiedShift", "")));
    else if (modifiedMode == "now") newModified = now;
    else if (modifiedMode == "exif") newModified = exifDate();
    if (newModified && differs(*newModified, currentModified)) {
      change.modified = newModified;
      notes.push_back("modified " + BatchDate::format(*newModified));
    }

    std::optional<Date> newCreated;
    // Takes the new modified date when there is one, which is why that date is worked out first.
    // If modified is shifted from 10:00 to 11:00, created is compared with 11:00.
    if (createdMode == "modified") newCreated = newModified ? newModified : currentModified;
    else if (createdMode == "set") newCreated = BatchDate::parse(text("createdValue", ""));
    else if (createdMode == "shift") newCreated = shifted(currentCreated, BatchDate::parseShift(text("createdShift", "")));
    else if (createdMode == "now") newCreated = now;
    else if (createdMode == "exif") newCreated = exifDate();
    if (newCreated && differs(*newCreated, currentCreated)) {
      change.created = newCreated;
      notes.push_back("created " + BatchDate::format(*newCreated));
    }

    if (permissions && info) {
      const bool recursive = recursiveAsked && item.isDirectory;
      // The mask keeps the permission bits with setuid, setgid and sticky. A directory already at
      // 0755 gets no change for a plain 0755, but a recursive request is planned anyway, because
      // its contents may differ.
      if (*permissions != (info->permissions & 07777) || recursive) {
        change.permissions = permissions;
        change.recursive = recursive;
        // Only the note shows the mode derived for directories; the change carries the mode as
        // entered.
        const auto shown = recursive && info->isDirectory ? FileAttributes::directoryMode(*permissions) : *permissions;
        notes.push_back(FileAttributes::symbolic(shown) + (recursive ? " (recursive)" : ""));
      }
    }

    // With unreadable attributes, setting a flag is still planned but clearing it is not. The
    // locked flag follows the same rule.
    if (hiddenMode == "set" && !(info && info->hidden)) {
      change.hidden = true;
      notes.push_back("hidden");
    } else if (hiddenMode == "clear" && info && info->hidden) {
      change.hidden = false;
      notes.push_back("visible");
    }
    if (lockedMode == "set" && !(info && info->locked)) {
      change.locked = true;
      notes.push_back("locked");
    } else if (lockedMode == "clear" && info && info->locked) {
      change.locked = false;
      notes.push_back("unlocked");
    }

    if (xattrs == "quarantine") {
      const auto names = FileAttributes::attributeNames(file);
      if (std::find(names.begin(), names.end(), FileAttributes::quarantine) != names.end()) {
        change.removeAttributes = std::vector<std::string>{std::string(FileAttributes::quarantine)};
        notes.push_back(std::string(kMinus) + "quarantine");
      }
    } else if (xattrs == "all") {
      // The count decides whether there is anything to remove and words the note, as in "1
      // extended attribute" or "3 extended attributes". The change itself carries the wildcard,
      // not the names found.
      const auto count = FileAttributes::removableAttributes(file, {"*"}).size();
      if (count > 0) {
        change.removeAttributes = std::vector<std::string>{"*"};
        notes.push_back(std::string(kMinus) + std::to_string(count) + " extended attribute" + (count == 1 ? "" : "s"));
      }
    }

    // An item with nothing to change gets no row, unless a missing EXIF date has to be shown; that
    // row carries no action.
    if (change.isEmpty()) {
      if (warning) {
        result.changes.emplace_back(item.origin, item.url, item.url, BatchAction::none(), "",
                                    BatchChangeStatus::warning(*warning));
      }
      continue;
    }
    // Linux keeps no settable birth time and no hidden flag (a name's leading dot is its name), and
    // the attribute change refuses such an item whole: shown now rather than failing at run time.
    auto status = change.created || change.hidden ? BatchChangeStatus::invalid("Operation not supported")
                  : warning                       ? BatchChangeStatus::warning(*warning)
                                                  : BatchChangeStatus::ok();
    // The status has to be worked out before this, because the change is moved from here. Both
    // paths are the item's url, as nothing is renamed.
    result.changes.emplace_back(item.origin, item.url, item.url, BatchAction::attributes(std::move(change)),
                                joined(notes), std::move(status));
  }
  return result;
}

std::expected<void, BatchStepError> AttributesStep::execute(const std::vector<BatchPlannedChange>& changes,
                                                            BatchRunner& runner) const {
  // The whole list goes to the runner in a single call, so an error is returned for the step, not
  // for each item.
  return setAttributes(changes, runner);
}

}  // namespace sorvex
