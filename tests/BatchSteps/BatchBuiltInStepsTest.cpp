/*
 * Checks the built-in batch steps, first as definitions and then as pipelines working on real
 * files. The definition tests compare texts, fields and defaults with a table, and feed the
 * factories odd parameters. The pipeline tests follow one path: items are loaded, every step is
 * planned on the result of the step before it, and only then does a BatchRunner carry the plan
 * out. The journal of such a run is what undo works from. Since planning leaves the disk alone,
 * paths in a later step's plan may not exist yet.
 */
#include "SorvexCore/BatchSteps/BatchBuiltInSteps.h"

#include <gtest/gtest.h>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/Batch/BatchPlan.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/Batch/BatchStepRegistry.h"
#include "SorvexCore/BatchSteps/BatchPattern.h"
#include "SorvexCore/BatchSteps/ChecksumStep.h"
#include "SorvexCore/FileSystem/FileAttributes.h"
#include "SorvexCore/BatchSteps/DeleteEmptyFoldersStep.h"
#include "SorvexCore/BatchSteps/RenameStep.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "StepRun.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"
#include "Support/TemporarySupportFolder.h"

namespace sorvex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Registered while globals are initialised, hence before any test runs. GoogleTest takes ownership
// of the object, so it is not deleted here; the pointer exists only to make the call happen.
[[maybe_unused]] const auto* const kSupportFolder =
    ::testing::AddGlobalTestEnvironment(new testing::TemporarySupportFolder);

// Cuts off any fraction, so 9.7 prints as 9. A missing bound prints as "-": the limits 0 and 9
// give "0-9", and no limits at all give "---".
std::string number(const std::optional<double>& value) { return value ? std::to_string(static_cast<int>(*value)) : "-"; }

// One line per field: key | label | kind | help | condition.
std::string render(const BatchField& field) {
  std::string kind = std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        // The kinds are told apart at compile time. One that is not named in this chain would be
        // rendered as "path", so a new kind needs a branch of its own.
        if constexpr (std::is_same_v<K, BatchField::Kind::Text>) return "text " + k.placeholder;
        else if constexpr (std::is_same_v<K, BatchField::Kind::Number>) return "number " + number(k.min) + "-" + number(k.max);
        else if constexpr (std::is_same_v<K, BatchField::Kind::Choices>) {
          std::string text = "choice";
          for (const auto& choice : k.choices) text += " " + choice.value + "=" + choice.title;
          return text;
        } else if constexpr (std::is_same_v<K, BatchField::Kind::Toggle>) return "toggle";
        else if constexpr (std::is_same_v<K, BatchField::Kind::Permissions>) return "permissions";
        else if constexpr (std::is_same_v<K, BatchField::Kind::Date>) return "date";
        else return "path";
      },
      field.kind.value);
  // Only the first value of a condition is shown; further ones would not be noticed by the
  // comparison. A condition with no values makes at() throw.
  std::string condition = field.visibleWhen ? field.visibleWhen->key + "=" + field.visibleWhen->values.at(0) : "always";
  return field.key + " | " + field.label + " | " + kind + " | " + field.help + " | " + condition;
}

// Written the way render() prints a choice, since the table below compares against its output.
// Several fields offer these same choices.
const char* kDates = "choice modified=Modified created=Created exif=EXIF taken (photos)";
const char* kConflicts = "choice block=Show as conflict keepBoth=Keep both (number the new name) skip=Skip the item";

TEST(BatchBuiltInStepsTest, DescribesTheEightKinds) {
  struct Expected {
    std::string_view kind;
    std::string title;
    std::string help;
    bool reversible;
    std::vector<std::string> fields;
    std::string defaults;  // the field keys, each with a default
  };
  const std::string dates = kDates;
  const std::string conflicts = kConflicts;
  // The order of the rows counts, because they are compared with the definitions by index. Each
  // field string has the five parts that render() joins with " | ", so a field with no label or
  // help leaves a gap between the bars.
  const std::vector<Expected> table{
      {BatchStepKind::rename, "Rename",
       "Renames items with Batch Rename rules (find and replace, case, counter, date, template).", true, {}, ""},
      {BatchStepKind::sortIntoFolders,
       "Sort into Folders",
       "Moves or copies each item into a subfolder named by its date, kind, extension, first letter or a pattern.",
       true,
       {"by | Sort by: | choice date=Date kind=Kind (Images, Documents, \u2026) extension=Extension letter=First letter "
        "regex=Regular expression custom=Pattern |  | always",
        "datePattern | Folders: | text [YYYY]/[MM] | [YYYY] [YY] [MM] [MMM] [DD] [HH]; / makes nested folders | by=date",
        "dateSource | Date: | " + dates + " |  | by=date",
        "regex | Regex: | text ^([A-Za-z]+)_ | Matched against the name; the group becomes the folder | by=regex",
        "group | Group: | number 0-9 |  | by=regex",
        "pattern | Pattern: | text [KIND]/[YYYY] | [YYYY] [MM] [DD] [KIND] [EXT] [L] [N] [P] | by=custom",
        "operation | Action: | choice move=Move copy=Copy |  | always",
        "base | Into: | path | Empty: next to each item. A path (absolute, ~ or relative to the item's folder). | always",
        "onConflict | If exists: | " + conflicts + " |  | always"},
       "by,datePattern,dateSource,regex,group,pattern,operation,base,onConflict"},
      {BatchStepKind::copyMove,
       "Copy / Move To",
       "Copies or moves every item into one folder; the path may use the date and name placeholders.",
       true,
       {"operation | Action: | choice copy=Copy move=Move |  | always",
        "destination | To folder: | path | Absolute, ~ or relative to each item's folder; placeholders allowed: [YYYY] [MM] "
        "[DD] [KIND] [EXT] | always",
        "dateSource | Date: | " + dates + " |  | always", "onConflict | If exists: | " + conflicts + " |  | always"},
       "operation,destination,dateSource,onConflict"},
      {BatchStepKind::attributes,
       "Change Attributes",
       "Sets dates, permissions, the hidden and locked flags, and removes extended attributes.",
       true,
       {"modified | Modified: | choice keep=Keep set=Set to shift=Shift by exif=From EXIF date now=Now |  | always",
        "modifiedValue | Modified date: | date |  | modified=set",
        "modifiedShift | Modified shift: | text +1d -2h | Days (d), hours (h) and minutes (m), e.g. -2h or +1d 3h | "
        "modified=shift",
        "created | Created: | choice keep=Keep set=Set to shift=Shift by exif=From EXIF date modified=Same as modified |  | "
        "always",
        "createdValue | Created date: | date |  | created=set",
        "createdShift | Created shift: | text +1d -2h |  | created=shift",
        "permissions | Permissions: | permissions | Octal (644) or rwx; empty keeps them | always",
        "recursive |  | toggle | Apply the permissions to everything inside folders (subfolders stay traversable) | always",
        "hidden | Hidden: | choice keep=Keep set=Hide clear=Show |  | always",
        "locked | Locked: | choice keep=Keep set=Lock clear=Unlock |  | always",
        "xattrs | Extended attributes: | choice keep=Keep quarantine=Remove quarantine all=Remove all |  | always"},
       "modified,modifiedValue,modifiedShift,created,createdValue,createdShift,permissions,recursive,hidden,locked,xattrs"},
      {BatchStepKind::tags,
       "Tags",
       "Adds, removes or replaces Finder tags.",
       true,
       {"mode | Action: | choice add=Add tags remove=Remove tags replace=Replace all tags with |  | always",
        "tags | Tags: | text Red, Work | Comma-separated tag names | always"},
       "mode,tags"},
      {BatchStepKind::checksum,
       "Checksum",
       "Writes a checksum file next to each item, or one manifest for all of them.",
       true,
       {"algorithm | Algorithm: | choice md5=MD5 sha1=SHA-1 sha256=SHA-256 crc32=CRC32 |  | always",
        "mode | Write: | choice sidecar=One file per item (name.ext.sha256) manifest=One manifest for all |  | always",
        "manifestName | Manifest name: | text checksums |  | mode=manifest",
        "overwrite |  | toggle | Replace existing checksum files | always"},
       "algorithm,mode,manifestName,overwrite"},
      {BatchStepKind::flatten,
       "Flatten",
       "Moves the files in subfolders of the marked folders up into the marked folders.",
       true,
       {"onConflict | Same name: | " + conflicts + " |  | always", "includeHidden |  | toggle | Include hidden files | always"},
       "onConflict,includeHidden"},
      {BatchStepKind::deleteEmptyFolders,
       "Delete Empty Folders",
       "Moves empty folders inside the marked folders (after Flatten or Sort) to the Trash.",
       false,
       {"includeSelf |  | toggle | Also the marked folders themselves when they end up empty | always"},
       "includeSelf"},
  };
  const auto all = BatchBuiltInSteps::all();
  // Stops the test on a different count; the loop below would otherwise index past the end of the
  // shorter list.
  ASSERT_EQ(all.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& expected = table[i];
    const auto& actual = all[i];
    SCOPED_TRACE(actual.kind);
    EXPECT_EQ(actual.kind, expected.kind);
    EXPECT_EQ(actual.title, expected.title);
    EXPECT_EQ(actual.help, expected.help);
    EXPECT_EQ(actual.isReversible, expected.reversible);
    // Confirmation is expected exactly for the kinds that cannot be reversed, which in this table
    // is only the deletion of empty folders.
    EXPECT_EQ(actual.needsConfirmation, !expected.reversible);
    std::vector<std::string> fields;
    for (const auto& field : actual.fields) fields.push_back(render(field));
    EXPECT_EQ(fields, expected.fields);
    // The keys come from the fields, not from the defaults. The two checks after this one tie them
    // together: equal counts, and every field key found among the defaults, leave no room for a
    // default without a field.
    std::string keys;
    for (const auto& field : actual.fields) keys += (keys.empty() ? "" : ",") + field.key;
    EXPECT_EQ(keys, expected.defaults);
    // Rename is skipped here because it has no fields and yet one default, its list of rules,
    // which is checked after the loop.
    if (!expected.defaults.empty()) {
      EXPECT_EQ(actual.defaults.size(), actual.fields.size());
    }
    for (const auto& field : actual.fields) EXPECT_TRUE(actual.defaults.contains(field.key)) << field.key;
    // An ASSERT, so that an empty factory is not called on the next line.
    ASSERT_TRUE(actual.make);
    EXPECT_TRUE(actual.make(actual.defaults));
  }
  EXPECT_EQ(all[1].defaults.at("group"), JSONValue(1));
  EXPECT_EQ(all[0].defaults.size(), 1u);
  // The default rename rule: "[N].[E]" with one digit, a fresh identifier on every read.
  auto step = all[0].make(all[0].defaults);
  // The rules can only be read through the concrete type. The pointer is borrowed from step, which
  // has to stay alive for the comparison of identifiers below.
  const auto* rename = dynamic_cast<const RenameStep*>(step.get());
  ASSERT_TRUE(rename);
  ASSERT_EQ(rename->rules().size(), 1u);
  EXPECT_EQ(rename->rules()[0].templateText, "[N].[E]");
  EXPECT_EQ(rename->rules()[0].digits, 1);
  EXPECT_EQ(rename->rules()[0].dateFormat, "yyyy-MM-dd");
  // Calls all() anew, because the identifier is made together with the defaults; a step made from
  // the list held above would carry the same one again.
  auto again = BatchBuiltInSteps::all()[0].make(BatchBuiltInSteps::all()[0].defaults);
  EXPECT_NE(dynamic_cast<const RenameStep*>(again.get())->rules()[0].id, rename->rules()[0].id);
}

TEST(BatchBuiltInStepsTest, FactoriesReadTheirParametersLeniently) {
  const auto all = BatchBuiltInSteps::all();
  // The kind must be one of the built-in ones, as the search result is used without a check. The
  // parameters are handed over exactly as given.
  auto make = [&](std::string_view kind, BatchParams params) {
    auto found = std::find_if(all.begin(), all.end(), [&](const BatchStepDefinition& d) { return d.kind == kind; });
    return found->make(params);
  };
  // A null, a string and a list holding a number are all unusable as rules, and each leads to a
  // step without rules instead of a failure.
  for (auto rules : {JSONValue(), JSONValue("x"), JSONValue(JSONValue::Array{JSONValue(3)})}) {
    auto step = make(BatchStepKind::rename, BatchParams{{"rules", rules}});
    EXPECT_EQ(step->summary(), "No rules");
  }
  // The factory does not fill in defaults: with no parameters there are no rules, although the
  // definition's defaults contain one.
  EXPECT_EQ(make(BatchStepKind::rename, {})->summary(), "No rules");
  // Returns the flag by value, as the step is destroyed when the lambda ends.
  auto includeSelf = [&](JSONValue value) {
    auto step = make(BatchStepKind::deleteEmptyFolders, BatchParams{{"includeSelf", value}});
    return dynamic_cast<const DeleteEmptyFoldersStep&>(*step).includeSelf();
  };
  // Both the word "yes" and the number 1 count as true; an unknown word or a missing key leaves
  // the flag off.
  EXPECT_TRUE(includeSelf(JSONValue("yes")));
  EXPECT_TRUE(includeSelf(JSONValue(1)));
  EXPECT_FALSE(includeSelf(JSONValue("maybe")));
  EXPECT_FALSE(dynamic_cast<const DeleteEmptyFoldersStep&>(*make(BatchStepKind::deleteEmptyFolders, {})).includeSelf());
  auto algorithm = [&](const char* name) {
    auto step = make(BatchStepKind::checksum, BatchParams{{"algorithm", JSONValue(name)}});
    return dynamic_cast<const ChecksumStep&>(*step).algorithm();
  };
  // "SHA-1" is the title of the choice, whose value is "sha1", and it is still understood. An
  // unknown name falls back to SHA-256.
  EXPECT_EQ(algorithm("SHA-1"), ChecksumAlgorithm::sha1);
  EXPECT_EQ(algorithm("foo"), ChecksumAlgorithm::sha256);
}

TEST(BatchBuiltInStepsTest, TheRegistryListsThemAndPackIsUnknown) {
  std::vector<std::string> kinds;
  for (const auto& definition : BatchStepRegistry::definitions()) kinds.push_back(definition.kind);
  // Other kinds may follow the built-in ones, so only the first eight are compared. The size must
  // be checked before the resize, which would fill a shorter list up with empty strings.
  ASSERT_GE(kinds.size(), 8u);
  kinds.resize(8);
  EXPECT_EQ(kinds, (std::vector<std::string>{"rename", "sortIntoFolders", "copyMove", "attributes", "tags", "checksum",
                                             "flatten", "deleteEmptyFolders"}));
  // The constant for this kind exists, but no definition is registered under it.
  EXPECT_FALSE(BatchStepRegistry::definition(BatchStepKind::pack));
}

// Path, kind, content, a file's modification time, and mode of everything below the folder, sorted.
std::vector<std::string> listing(const std::filesystem::path& root) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    auto line = entry.path().lexically_relative(root).string();
    // A folder's own time changes with every entry moved through it.
    line += entry.is_directory() ? " dir"
                                 : " " + testing::readFile(entry.path()) + " " +
                                       std::to_string(entry.last_write_time().time_since_epoch().count());
    // The mode is printed in decimal, so 0600 appears as 384. Having it in the line lets a
    // comparison notice a mode that was not restored.
    line += " " + std::to_string(static_cast<int>(entry.status().permissions()));
    lines.push_back(std::move(line));
  }
  // Directory iteration has no fixed order, so two listings can only be compared once sorted.
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(BatchBuiltInStepsTest, SortRenameAndAttributesRunAndUndo) {
  // The month folder is worked out from the date, so the zone is fixed before any date is parsed.
  ScopedEnv zone("TZ", "UTC");
  // HOME and XDG_DATA_HOME point into a temporary folder, so whatever a run stores below them
  // stays out of the real home folder.
  TempDir home;
  ScopedEnv homeVariable("HOME", home.path().string());
  ScopedEnv data("XDG_DATA_HOME", (home / ".local/share").string());
  TempDir dir;
  const auto march = BatchDate::parse("2024-03-10 12:00");
  // Each file contains its own original path, so its content still tells which file it was after
  // it has been moved and renamed.
  for (auto name : {"a/p.jpg", "a/q.jpg"}) {
    auto file = dir.write(name, name);
    BatchAttributeChange change;
    change.url = file;
    change.modified = march;
    ASSERT_TRUE(FileAttributes::apply(change, [] { return false; }, [](BatchAttributeSnapshot) {}));
  }
  // Taken after the dates are set, so undoing has to bring back the March date and not the time of
  // writing.
  const auto before = listing(dir.path());
  const std::vector<RenameRule> rules{RenameRule::makeTemplate("new_[N].[E]", 1, 1, 1, "yyyy")};
  // Each step works on the paths the one before it leaves behind. a/p.jpg is dated March 2024 and
  // sorted to a/2024/03/p.jpg, the template turns that into new_p.jpg, and the last step sets mode
  // 600 and moves the date on to 2024-03-11.
  BatchPipeline pipeline{{BatchStepSpec(std::string(BatchStepKind::sortIntoFolders)),
                          BatchStepSpec(std::string(BatchStepKind::rename), {{"rules", JSONValue::encoding(rules)}}),
                          BatchStepSpec(std::string(BatchStepKind::attributes),
                                        {{"permissions", JSONValue("600")},
                                         {"modified", JSONValue("shift")},
                                         {"modifiedShift", JSONValue("+1d")}})}};
  auto plan = pipeline.plan(BatchItem::load({dir / "a/p.jpg", dir / "a/q.jpg"}), dir.path(), [] { return false; });
  // The report is printed on failure, as it tells which planned change stands in the way.
  ASSERT_TRUE(plan.canRun()) << plan.report();
  EXPECT_FALSE(plan.hasIrreversibleChanges());
  auto queue = std::make_shared<TransferQueue>();
  BatchRunner runner(queue, "Batch");
  auto journal = testing::onBatchThread([&] { return BatchPipeline::execute(plan, runner); });
  ASSERT_TRUE(journal);
  EXPECT_EQ(testing::readFile(dir / "a/2024/03/new_p.jpg"), "a/p.jpg");
  EXPECT_EQ(std::filesystem::status(dir / "a/2024/03/new_q.jpg").permissions(), std::filesystem::perms(0600));
  BatchRunner undoRunner(queue, "Undo");
  ASSERT_TRUE(testing::onBatchThread([&] { return BatchPipeline::undo(*journal, undoRunner); }));
  // Covers paths, contents, file times and modes at once. It would also show the folders 2024 and
  // 2024/03 if undoing left them behind.
  EXPECT_EQ(listing(dir.path()), before);
}

// Only plans. On disk A/s still holds its files, so the second step can find it empty only by
// taking the planned moves of the first into account.
TEST(BatchBuiltInStepsTest, FlattenThenDeleteEmptyFoldersIsIrreversible) {
  TempDir dir;
  dir.write("A/x");
  dir.write("A/s/y");
  dir.write("A/s/t/z");
  BatchPipeline pipeline{{BatchStepSpec(std::string(BatchStepKind::flatten)),
                          BatchStepSpec(std::string(BatchStepKind::deleteEmptyFolders))}};
  auto plan = pipeline.plan(BatchItem::load({dir / "A"}), dir.path(), [] { return false; });
  ASSERT_EQ(plan.steps.size(), 2u);
  // The last change sums up the folder. y and z move up, while x already lies directly in A and is
  // not counted.
  EXPECT_EQ(plan.steps[0].changes.back().detail, "2 files moved up");
  // One row is enough for both emptied folders: A/s/t lies inside A/s and goes with it. A itself
  // is not listed; it still holds the files.
  ASSERT_EQ(plan.steps[1].changes.size(), 1u);
  EXPECT_EQ(plan.steps[1].changes[0].source, dir / "A/s");
  EXPECT_TRUE(plan.hasIrreversibleChanges());
}

TEST(BatchBuiltInStepsTest, FlattenAfterARenamePlansTheRenamedFolder) {
  TempDir dir;
  dir.write("A/x", "x");
  dir.write("A/s/y", "y");
  dir.write("A/s/t/x", "nested x");
  // The template has no placeholder, so the folder A is simply named B.
  const std::vector<RenameRule> rules{RenameRule::makeTemplate("B", 1, 1, 1, "yyyy")};
  BatchPipeline pipeline{{BatchStepSpec(std::string(BatchStepKind::rename), {{"rules", JSONValue::encoding(rules)}}),
                          BatchStepSpec(std::string(BatchStepKind::flatten))}};
  auto plan = pipeline.plan(BatchItem::load({dir / "A"}), dir.path(), [] { return false; });
  ASSERT_TRUE(plan.canRun()) << plan.report();
  ASSERT_EQ(plan.steps.size(), 2u);
  // Two moves and the summing-up row. The count is asserted because the lines below index into the
  // list.
  ASSERT_EQ(plan.steps[1].changes.size(), 3u) << plan.report();
  // The source is where the file will be when this step runs, after the rename; the origin is
  // where it is now, while planning.
  EXPECT_EQ(plan.steps[1].changes[0].source, dir / "B/s/t/x");
  EXPECT_EQ(plan.steps[1].changes[0].origin, dir / "A/s/t/x");
  // The renamed folder's own x is planned: the nested one gets a free name.
  EXPECT_EQ(plan.steps[1].changes[0].result, dir / "B/x 2");
  EXPECT_EQ(plan.steps[1].changes[1].result, dir / "B/y");
  EXPECT_EQ(plan.steps[1].changes[2].detail, "2 files moved up");
  // Running the plan proves that paths which did not exist during planning, such as B/s/t/x, are
  // there when their step comes.
  BatchRunner runner(std::make_shared<TransferQueue>(), "Batch");
  ASSERT_TRUE(testing::onBatchThread([&] { return BatchPipeline::execute(plan, runner); }));
  EXPECT_FALSE(std::filesystem::exists(dir / "A"));
  EXPECT_EQ(testing::readFile(dir / "B/x"), "x");
  EXPECT_EQ(testing::readFile(dir / "B/x 2"), "nested x");
  EXPECT_EQ(testing::readFile(dir / "B/y"), "y");
}

// A standard path ending in a slash has an empty filename, and its parent is the folder itself. A
// name or target built from those would lose "dir" or land inside the folder, so three kinds of
// step are checked for it.
TEST(BatchBuiltInStepsTest, AFolderGivenWithATrailingSlashIsNamedByItsLastComponent) {
  const std::vector<RenameRule> rules{RenameRule::makeTemplate("x_[N]", 1, 1, 1, "yyyy")};
  struct Case {
    const char* title;
    BatchStepSpec spec;
    const char* planned;  // relative to the test folder
    // True for the checksum, which only adds a file beside the folder; renaming and moving take
    // the folder away from its old path.
    bool staysInPlace;
  };
  // [N] stands for the folder's name here, so "x_[N]" gives x_dir. The checksum step runs without
  // parameters and writes dir.sha256. "Moved" is a relative destination and is resolved against
  // the folder that contains dir.
  const Case cases[] = {
      {"rename", BatchStepSpec(std::string(BatchStepKind::rename), {{"rules", JSONValue::encoding(rules)}}), "x_dir",
       false},
      {"checksum", BatchStepSpec(std::string(BatchStepKind::checksum)), "dir.sha256", true},
      {"move", BatchStepSpec(std::string(BatchStepKind::copyMove), {{"operation", JSONValue("move")},
                                                                    {"destination", JSONValue("Moved")}}),
       "Moved/dir", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    dir.write("dir/inside.txt", "inside");
    // The slash is added to the string, since joining the path parts alone would not leave one at
    // the end.
    auto plan = BatchPipeline{{c.spec}}.plan(BatchItem::load({(dir / "dir").string() + "/"}), dir.path(),
                                             [] { return false; });
    ASSERT_TRUE(plan.canRun()) << plan.report();
    ASSERT_EQ(plan.steps.size(), 1u);
    // Guards the access to the first change below.
    ASSERT_FALSE(plan.steps[0].changes.empty());
    EXPECT_EQ(plan.steps[0].changes[0].result, dir / c.planned);
    BatchRunner runner(std::make_shared<TransferQueue>(), "Batch");
    auto journal = testing::onBatchThread([&] { return BatchPipeline::execute(plan, runner); });
    ASSERT_TRUE(journal);
    EXPECT_TRUE(std::filesystem::exists(dir / c.planned));
    EXPECT_EQ(std::filesystem::exists(dir / "dir"), c.staysInPlace);
    // This is where the result would end up if the folder were taken for its own parent.
    EXPECT_FALSE(std::filesystem::exists(dir / "dir" / c.planned));
    if (c.staysInPlace) {
      EXPECT_EQ(testing::readFile(dir / "dir/inside.txt"), "inside");
    }
  }
}

}  // namespace
}  // namespace sorvex
