/*
 * Builds the table of built-in batch steps: for each kind a title, help text, the fields that
 * describe its parameters, default values and a factory that turns parameters into a step object.
 * Each definition function goes through definition(), and all() gathers the results in order for
 * whoever fills the registry. The string keys hold it together: a field, its default and a when()
 * condition that refers to it must spell the key alike, and a default for a choice must be one of
 * that choice's values. The two shared choice lists are built on first use, so they do not depend
 * on the order in which static objects are initialized.
 */
#include "SorvexCore/BatchSteps/BatchBuiltInSteps.h"

#include "SorvexCore/Batch/BatchStepRegistry.h"
#include "SorvexCore/BatchSteps/AttributesStep.h"
#include "SorvexCore/BatchSteps/ChecksumStep.h"
#include "SorvexCore/BatchSteps/DeleteEmptyFoldersStep.h"
#include "SorvexCore/BatchSteps/FlattenStep.h"
#include "SorvexCore/BatchSteps/PlacementStep.h"
#include "SorvexCore/BatchSteps/RenameStep.h"
#include "SorvexCore/BatchSteps/TagsStep.h"
#include "SorvexCore/Operations/ChecksumAlgorithm.h"

namespace sorvex {

namespace {

using Kind = BatchField::Kind;
using Choice = BatchField::Choice;

// Ties a field to one value of another parameter. For example, when("by", "date") on "datePattern"
// says that the folder pattern applies while "by" holds "date". Both texts must match a key and a
// choice value used in the same definition, since nothing here checks them.
BatchField::Condition when(std::string key, std::string value) { return {std::move(key), {std::move(value)}}; }

// Sets only the members that every kind supplies. The others keep the defaults of
// BatchStepDefinition, so a kind that needs something else has to change the returned value, as
// deleteEmptyFoldersDefinition() does. The kind arrives as a view and is copied into a string the
// definition owns.
BatchStepDefinition definition(std::string_view kind, std::string title, std::string help, std::vector<BatchField> fields,
                               BatchParams defaults, BatchStepDefinition::Factory make) {
  BatchStepDefinition result;
  result.kind = std::string(kind);
  result.title = std::move(title);
  result.help = std::move(help);
  result.fields = std::move(fields);
  result.defaults = std::move(defaults);
  result.make = std::move(make);
  return result;
}

// Has no fields, because its only parameter is a whole list of rules, held as JSON under "rules".
// The default is a single template rule that rebuilds the name it is given: for "photo.jpg",
// "[N].[E]" expands to "photo" + "." + "jpg".
BatchStepDefinition renameDefinition() {
  const std::vector<RenameRule> rules{RenameRule::makeTemplate("[N].[E]", 1, 1, 1, "yyyy-MM-dd")};
  return definition(BatchStepKind::rename, "Rename",
                    "Renames items with Batch Rename rules (find and replace, case, counter, date, template).", {},
                    BatchParams{{"rules", JSONValue::encoding(rules)}}, [](const BatchParams& params) {
                      std::vector<RenameRule> rules;
                      // A missing "rules" entry and one that does not decode both end as an empty
                      // list, so the factory still returns a step. BatchRenameEngine hands names
                      // back unchanged for an empty list.
                      if (auto found = params.find("rules"); found != params.end()) {
                        rules = found->second.decode<std::vector<RenameRule>>().value_or(std::vector<RenameRule>{});
                      }
                      return std::make_unique<RenameStep>(std::move(rules));
                    });
}

// Shares PlacementStep with copyMoveDefinition(); the leading true in the factory is what selects
// sorting. "by" picks the way a folder is named, and the pattern, date and regex fields each apply
// to one of its values, while "operation", "base" and "onConflict" apply to all of them.
BatchStepDefinition sortDefinition() {
  // The text given to Kind::text is separate from the default in the BatchParams below and may
  // differ from it: "regex" starts out empty although its field carries an expression, and
  // "pattern" starts as "[KIND]", not "[KIND]/[YYYY]". Under BatchPattern::expand the default
  // "[YYYY]/[MM]" makes "2024/03" from a date in March 2024.
  return definition(
      BatchStepKind::sortIntoFolders, "Sort into Folders",
      "Moves or copies each item into a subfolder named by its date, kind, extension, first letter or a pattern.",
      {
          BatchField("by", "Sort by:",
                     Kind::choice({{"date", "Date"},
                                   {"kind", "Kind (Images, Documents, \u2026)"},
                                   {"extension", "Extension"},
                                   {"letter", "First letter"},
                                   {"regex", "Regular expression"},
                                   {"custom", "Pattern"}})),
          BatchField("datePattern", "Folders:", Kind::text("[YYYY]/[MM]"),
                     "[YYYY] [YY] [MM] [MMM] [DD] [HH]; / makes nested folders", when("by", "date")),
          BatchField("dateSource", "Date:", Kind::choice(BatchBuiltInSteps::dateSourceChoices()), "", when("by", "date")),
          BatchField("regex", "Regex:", Kind::text("^([A-Za-z]+)_"), "Matched against the name; the group becomes the folder",
                     when("by", "regex")),
          BatchField("group", "Group:", Kind::number(0, 9), "", when("by", "regex")),
          BatchField("pattern", "Pattern:", Kind::text("[KIND]/[YYYY]"), "[YYYY] [MM] [DD] [KIND] [EXT] [L] [N] [P]",
                     when("by", "custom")),
          BatchField("operation", "Action:", Kind::choice({{"move", "Move"}, {"copy", "Copy"}})),
          BatchField("base", "Into:", Kind::path(),
                     "Empty: next to each item. A path (absolute, ~ or relative to the item's folder)."),
          BatchField("onConflict", "If exists:", Kind::choice(BatchBuiltInSteps::conflictChoices())),
      },
      BatchParams{{"by", JSONValue("date")},
                  {"datePattern", JSONValue("[YYYY]/[MM]")},
                  {"dateSource", JSONValue("modified")},
                  {"regex", JSONValue("")},
                  {"group", JSONValue(1)},
                  {"pattern", JSONValue("[KIND]")},
                  {"operation", JSONValue("move")},
                  {"base", JSONValue("")},
                  {"onConflict", JSONValue("block")}},
      [](const BatchParams& params) { return std::make_unique<PlacementStep>(true, params); });
}

// Uses PlacementStep with false, so one destination serves all items instead of a folder worked
// out by "by". The default action is "copy", where sorting starts from "move"; keep that in mind
// when sharing code between the two definitions.
BatchStepDefinition copyMoveDefinition() {
  // "dateSource" has no condition here, because the placeholders that need a date may stand in the
  // destination at any time. Its default "modified" and the default "block" must stay among the
  // values of dateSourceChoices() and conflictChoices().
  return definition(
      BatchStepKind::copyMove, "Copy / Move To",
      "Copies or moves every item into one folder; the path may use the date and name placeholders.",
      {
          BatchField("operation", "Action:", Kind::choice({{"copy", "Copy"}, {"move", "Move"}})),
          BatchField("destination", "To folder:", Kind::path(),
                     "Absolute, ~ or relative to each item's folder; placeholders allowed: [YYYY] [MM] [DD] [KIND] [EXT]"),
          BatchField("dateSource", "Date:", Kind::choice(BatchBuiltInSteps::dateSourceChoices())),
          BatchField("onConflict", "If exists:", Kind::choice(BatchBuiltInSteps::conflictChoices())),
      },
      BatchParams{{"operation", JSONValue("copy")},
                  {"destination", JSONValue("")},
                  {"dateSource", JSONValue("modified")},
                  {"onConflict", JSONValue("block")}},
      [](const BatchParams& params) { return std::make_unique<PlacementStep>(false, params); });
}

// All defaults ask for no change: the choices start at "keep", the texts are empty and "recursive"
// is off. "modified" and "created" each have a value field for "set" and a shift field for
// "shift"; the other modes need no further input. Only "created" offers "modified" as a source,
// and only "modified" offers "now".
BatchStepDefinition attributesDefinition() {
  // Used for "hidden" alone. "locked" has the same three values but spells out its own list,
  // because its labels read Lock and Unlock.
  const std::vector<Choice> keepSetClear{{"keep", "Keep"}, {"set", "Hide"}, {"clear", "Show"}};
  return definition(
      BatchStepKind::attributes, "Change Attributes",
      "Sets dates, permissions, the hidden and locked flags, and removes extended attributes.",
      {
          BatchField("modified", "Modified:",
                     Kind::choice({{"keep", "Keep"},
                                   {"set", "Set to"},
                                   {"shift", "Shift by"},
                                   {"exif", "From EXIF date"},
                                   {"now", "Now"}})),
          BatchField("modifiedValue", "Modified date:", Kind::date(), "", when("modified", "set")),
          BatchField("modifiedShift", "Modified shift:", Kind::text("+1d -2h"),
                     "Days (d), hours (h) and minutes (m), e.g. -2h or +1d 3h", when("modified", "shift")),
          BatchField("created", "Created:",
                     Kind::choice({{"keep", "Keep"},
                                   {"set", "Set to"},
                                   {"shift", "Shift by"},
                                   {"exif", "From EXIF date"},
                                   {"modified", "Same as modified"}})),
          BatchField("createdValue", "Created date:", Kind::date(), "", when("created", "set")),
          BatchField("createdShift", "Created shift:", Kind::text("+1d -2h"), "", when("created", "shift")),
          BatchField("permissions", "Permissions:", Kind::permissions(), "Octal (644) or rwx; empty keeps them"),
          BatchField("recursive", "", Kind::toggle(),
                     "Apply the permissions to everything inside folders (subfolders stay traversable)"),
          BatchField("hidden", "Hidden:", Kind::choice(keepSetClear)),
          BatchField("locked", "Locked:", Kind::choice({{"keep", "Keep"}, {"set", "Lock"}, {"clear", "Unlock"}})),
          BatchField("xattrs", "Extended attributes:",
                     Kind::choice({{"keep", "Keep"}, {"quarantine", "Remove quarantine"}, {"all", "Remove all"}})),
      },
      BatchParams{{"modified", JSONValue("keep")},
                  {"modifiedValue", JSONValue("")},
                  {"modifiedShift", JSONValue("")},
                  {"created", JSONValue("keep")},
                  {"createdValue", JSONValue("")},
                  {"createdShift", JSONValue("")},
                  {"permissions", JSONValue("")},
                  {"recursive", JSONValue(false)},
                  {"hidden", JSONValue("keep")},
                  {"locked", JSONValue("keep")},
                  {"xattrs", JSONValue("keep")}},
      [](const BatchParams& params) { return std::make_unique<AttributesStep>(params); });
}

// The tags travel as one comma-separated text under "tags", and TagsStep receives that text
// unsplit. The empty default means that a new step names no tag yet.
BatchStepDefinition tagsDefinition() {
  return definition(
      BatchStepKind::tags, "Tags", "Adds, removes or replaces Finder tags.",
      {
          BatchField("mode", "Action:",
                     Kind::choice({{"add", "Add tags"}, {"remove", "Remove tags"}, {"replace", "Replace all tags with"}})),
          BatchField("tags", "Tags:", Kind::text("Red, Work"), "Comma-separated tag names"),
      },
      BatchParams{{"mode", JSONValue("add")}, {"tags", JSONValue("")}},
      [](const BatchParams& params) { return std::make_unique<TagsStep>(params); });
}

// The algorithm choices come from the cases of ChecksumAlgorithm, so a case added to the
// enumeration appears here without an edit. The other choices are fixed, and "manifestName"
// applies only when "mode" is "manifest".
BatchStepDefinition checksumDefinition() {
  std::vector<Choice> algorithms;
  // The raw value becomes the stored parameter and the display name only the label. The default
  // "sha256" below therefore has to equal a raw value of the enumeration, or no choice would match
  // it.
  for (auto algorithm : allCases<ChecksumAlgorithm>()) {
    algorithms.emplace_back(std::string(rawValue(algorithm)), std::string(displayName(algorithm)));
  }
  return definition(
      BatchStepKind::checksum, "Checksum", "Writes a checksum file next to each item, or one manifest for all of them.",
      {
          BatchField("algorithm", "Algorithm:", Kind::choice(std::move(algorithms))),
          BatchField("mode", "Write:",
                     Kind::choice({{"sidecar", "One file per item (name.ext.sha256)"}, {"manifest", "One manifest for all"}})),
          BatchField("manifestName", "Manifest name:", Kind::text("checksums"), "", when("mode", "manifest")),
          BatchField("overwrite", "", Kind::toggle(), "Replace existing checksum files"),
      },
      BatchParams{{"algorithm", JSONValue("sha256")},
                  {"mode", JSONValue("sidecar")},
                  {"manifestName", JSONValue("checksums")},
                  {"overwrite", JSONValue(false)}},
      [](const BatchParams& params) { return std::make_unique<ChecksumStep>(params); });
}

// Starts from "keepBoth", unlike the placement steps, which start from "block". Flattening brings
// files from several subfolders together, so "a/note.txt" and "b/note.txt" meet as "note.txt" in
// the marked folder, and keeping both gives the newcomer a numbered name.
BatchStepDefinition flattenDefinition() {
  return definition(
      BatchStepKind::flatten, "Flatten", "Moves the files in subfolders of the marked folders up into the marked folders.",
      {
          BatchField("onConflict", "Same name:", Kind::choice(BatchBuiltInSteps::conflictChoices())),
          BatchField("includeHidden", "", Kind::toggle(), "Include hidden files"),
      },
      BatchParams{{"onConflict", JSONValue("keepBoth")}, {"includeHidden", JSONValue(false)}},
      [](const BatchParams& params) { return std::make_unique<FlattenStep>(params); });
}

// The one definition that is changed after definition() returns, which is why the result is held
// in a variable instead of being returned directly.
BatchStepDefinition deleteEmptyFoldersDefinition() {
  auto result = definition(
      BatchStepKind::deleteEmptyFolders, "Delete Empty Folders",
      "Moves empty folders inside the marked folders (after Flatten or Sort) to the Trash.",
      {BatchField("includeSelf", "", Kind::toggle(), "Also the marked folders themselves when they end up empty")},
      BatchParams{{"includeSelf", JSONValue(false)}},
      [](const BatchParams& params) { return std::make_unique<DeleteEmptyFoldersStep>(params); });
  // These two members are not parameters of definition(). They belong together: a step marked as
  // not reversible is also marked as needing a confirmation first.
  result.isReversible = false;
  result.needsConfirmation = true;
  return result;
}

}  // namespace

// Returns a reference to a list that lives until the program ends. Labels may be reworded freely,
// but the values are what parameters hold, and the sort and copy definitions name "modified" as
// their default.
const std::vector<BatchField::Choice>& BatchBuiltInSteps::dateSourceChoices() {
  static const std::vector<Choice> choices{{"modified", "Modified"}, {"created", "Created"}, {"exif", "EXIF taken (photos)"}};
  return choices;
}

// Shared by the sort, copy and flatten definitions, so a value added here is offered by
// PlacementStep and FlattenStep alike and both must understand it. "block" and "keepBoth" are also
// used as defaults above.
const std::vector<BatchField::Choice>& BatchBuiltInSteps::conflictChoices() {
  static const std::vector<Choice> choices{
      {"block", "Show as conflict"}, {"keepBoth", "Keep both (number the new name)"}, {"skip", "Skip the item"}};
  return choices;
}

// The order of the calls is the order of the table. A new kind needs a constant in BatchStepKind,
// a definition function above and a line here; without the line it is not part of the table.
std::vector<BatchStepDefinition> BatchBuiltInSteps::all() {
  std::vector<BatchStepDefinition> result;
  result.push_back(renameDefinition());
  result.push_back(sortDefinition());
  result.push_back(copyMoveDefinition());
  result.push_back(attributesDefinition());
  result.push_back(tagsDefinition());
  result.push_back(checksumDefinition());
  result.push_back(flattenDefinition());
  result.push_back(deleteEmptyFoldersDefinition());
  return result;
}

std::vector<BatchStepDefinition> builtInStepDefinitions() { return BatchBuiltInSteps::all(); }

}  // namespace sorvex
