/*
 * Plans and applies tag edits. The constructor parses the parameters into a mode and a tag list,
 * plan works out the full tag list each item should end up with, and execute passes the resulting
 * changes to setAttributes. Items never move here, so the output equals the input.
 */
#include "SorvexCore/BatchSteps/TagsStep.h"

#include <algorithm>

#include "SorvexCore/BatchSteps/AttributeChanges.h"
#include "SorvexCore/Batch/BatchStepRegistry.h"
#include "SorvexCore/FileSystem/FinderTags.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/FileMetadata.h"

namespace sorvex {

namespace {

// Ignores case, so "Red" and "red" count as one tag when adding or removing.
bool sameTag(std::string_view a, std::string_view b) { return unicode::localizedCaseInsensitiveCompare(a, b) == 0; }

}  // namespace

TagsStep::TagsStep(const BatchParams& params) : mode_(paramString(params, "mode", "add")) {
  const auto text = paramString(params, "tags", "");
  std::size_t start = 0;
  // The bound includes text.size() so that the last piece is handled like the others; start then
  // becomes size + 1 and ends the loop. " Work, ,red" gives "Work" and "red", as blank pieces are
  // dropped.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    auto piece = unicode::sanitizedUTF8(unicode::trimmedBlanks(std::string_view(text).substr(start, comma - start)));
    if (!piece.empty()) tags_.push_back(std::move(piece));
    start = comma + 1;
  }
}

std::string TagsStep::summary() const {
  const auto list = tags_.empty() ? std::string("?") : joined(tags_);
  if (mode_ == "remove") return "remove " + list;
  if (mode_ == "replace") return tags_.empty() ? "set to no tags" : "set to " + list;
  return "add " + list;
}

BatchStepPlan TagsStep::plan(const std::vector<BatchItem>& items, BatchContext&) const {
  BatchStepPlan result;
  result.output = items;
  // An empty list is meaningful only for replace, where it clears the tags.
  if (tags_.empty() && mode_ != "replace") {
    result.error = "Enter one or more tags";
    return result;
  }
  for (const auto& item : items) {
    // Where an earlier step has not moved the item yet, its tags are still at its origin.
    const auto& file = fileStatus(item.url) ? item.url : item.origin;
    const auto current = FinderTags::read(file);
    std::vector<std::string> next;
    if (mode_ == "remove") {
      std::copy_if(current.begin(), current.end(), std::back_inserter(next), [&](const std::string& name) {
        return std::none_of(tags_.begin(), tags_.end(), [&](const std::string& tag) { return sameTag(name, tag); });
      });
    } else if (mode_ == "replace") {
      next = tags_;
    } else {
      next = current;
      for (const auto& tag : tags_) {
        // Checks against next, which grows in the loop, so "red, Red" adds a single tag.
        if (std::none_of(next.begin(), next.end(), [&](const std::string& name) { return sameTag(name, tag); })) {
          next.push_back(tag);
        }
      }
    }
    // This comparison is exact, so replacing "Red" with "red", or only reordering tags, still
    // counts as a change.
    if (next == current) continue;
    BatchAttributeChange change;
    change.url = item.url;
    // Holds the complete resulting list, not just the tags added or removed.
    change.tags = next;
    result.changes.emplace_back(item.origin, item.url, item.url, BatchAction::attributes(std::move(change)),
                                next.empty() ? "no tags" : "tags: " + joined(next), BatchChangeStatus::ok());
  }
  return result;
}

std::expected<void, BatchStepError> TagsStep::execute(const std::vector<BatchPlannedChange>& changes,
                                                      BatchRunner& runner) const {
  return setAttributes(changes, runner);
}

}  // namespace sorvex
