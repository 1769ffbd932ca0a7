/*
 * Pins down the values a batch passes along: items, with the place they came from, and planned
 * changes, which join an action to a status. Items are loaded from disk or built directly, and a
 * move yields a new item that still knows its origin. Whether a change is carried out depends on
 * its action and status together. Equality covers the payload as well as the case.
 */
#include "SorvexCore/Batch/BatchItem.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(BatchItem, OriginDefaultsToTheURLAndSurvivesMoves) {
  BatchItem item("/a/b.txt", false);
  EXPECT_EQ(item.origin, fs::path("/a/b.txt"));
  EXPECT_FALSE(item.size.has_value());
  // moved returns a new item and carries the origin over, so the starting place stays known after
  // a chain of moves.
  auto moved = item.moved("/c/d.txt");
  EXPECT_EQ(moved.url, fs::path("/c/d.txt"));
  EXPECT_EQ(moved.origin, fs::path("/a/b.txt"));
  EXPECT_EQ(moved.name(), "d.txt");
  EXPECT_NE(moved, item);
  // An origin passed in wins over the default taken from the URL.
  EXPECT_EQ(BatchItem("/x", true, std::nullopt, std::nullopt, 3, fs::path("/o")).origin, fs::path("/o"));
}

TEST(BatchItem, LoadKeepsOrderSkipsUnreadableAndTreatsPackagesAndLinksAsFiles) {
  TempDir dir;
  auto file = dir.write("one.txt", "12345");
  auto folder = dir.mkdir("Folder");
  auto package = dir.mkdir("Tool.app");
  fs::create_directory_symlink(folder, dir / "link");
  // Six paths give five items: the missing one is dropped without an error and the repeated file
  // is kept. Positions shift after the gap, so items[1] is the folder; callers cannot match
  // results to inputs by index.
  auto items = BatchItem::load({file, dir / "missing", folder, package, dir / "link", file});
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].url, file);
  EXPECT_EQ(items[0].size, 5);
  EXPECT_TRUE(items[0].modified.has_value());
  EXPECT_TRUE(items[1].isDirectory);
  // A folder reports no size at all, which is different from a size of 0.
  EXPECT_FALSE(items[1].size.has_value());
  EXPECT_FALSE(items[2].isDirectory);
  EXPECT_FALSE(items[3].isDirectory);
  EXPECT_EQ(items[4], items[0]);
  EXPECT_TRUE(BatchItem::load({}).empty());
}

TEST(BatchPlannedChange, ResultDefaultsToSourceAndActionabilityFollowsStatusAndAction) {
  BatchPlannedChange change(std::nullopt, "/a", std::nullopt, BatchAction::move("/b"), "", BatchChangeStatus::ok());
  // No result was passed, so the source path stands in for it.
  EXPECT_EQ(change.result, fs::path("/a"));
  struct Case {
    BatchAction action;
    BatchChangeStatus status;
    bool actionable;
  };
  // Both halves must agree: the action must be something other than none, and the status ok or
  // warning. A warning still lets the change run, while unchanged stops it just as conflict and
  // invalid do.
  const Case cases[] = {
      {BatchAction::move("/b"), BatchChangeStatus::ok(), true},
      {BatchAction::rename("n"), BatchChangeStatus::warning("w"), true},
      {BatchAction::none(), BatchChangeStatus::ok(), false},
      {BatchAction::rename("n"), BatchChangeStatus::unchanged(), false},
      {BatchAction::trash(), BatchChangeStatus::conflict("c"), false},
      {BatchAction::copy("/c"), BatchChangeStatus::invalid("i"), false},
  };
  for (const auto& c : cases) {
    BatchPlannedChange planned(std::nullopt, "/a", fs::path("/b"), c.action, "", c.status);
    EXPECT_EQ(planned.isActionable(), c.actionable) << c.status.label();
  }
}

TEST(BatchChangeStatus, LabelsBlockingAndEquality) {
  EXPECT_EQ(BatchChangeStatus::ok().label(), "OK");
  EXPECT_EQ(BatchChangeStatus::unchanged().label(), "Unchanged");
  // The message itself is the label, with no prefix, and its non-ASCII characters come through
  // unchanged.
  auto warning = BatchChangeStatus::warning("Name is long — über");
  EXPECT_EQ(warning.label(), "Name is long — über");
  EXPECT_FALSE(warning.isBlocking());
  EXPECT_TRUE(warning.isWarning());
  EXPECT_TRUE(BatchChangeStatus::conflict("x").isBlocking());
  EXPECT_TRUE(BatchChangeStatus::invalid("x").isBlocking());
  EXPECT_NE(BatchChangeStatus::conflict("a"), BatchChangeStatus::conflict("b"));
  EXPECT_EQ(BatchChangeStatus::ok(), BatchChangeStatus::ok());
  // The same message under another kind is still a different status.
  EXPECT_NE(BatchChangeStatus::warning("a"), BatchChangeStatus::conflict("a"));
}

TEST(BatchAction, EqualityAndHashGoByCaseAndPayload) {
  // Move and copy share "/a", and rename and custom share "a", so the set keeps seven entries only
  // if equality looks at the case and not just at the payload.
  std::unordered_set<BatchAction> actions{BatchAction::none(), BatchAction::create(), BatchAction::trash(),
                                          BatchAction::move("/a"), BatchAction::copy("/a"),
                                          BatchAction::rename("a"), BatchAction::custom("a")};
  EXPECT_EQ(actions.size(), 7u);
  EXPECT_EQ(BatchAction::move("/a"), BatchAction::move("/a"));
  EXPECT_NE(BatchAction::move("/a"), BatchAction::copy("/a"));
  EXPECT_EQ(*BatchAction::copy("/d").destination(), fs::path("/d"));
  EXPECT_EQ(*BatchAction::rename("n").text(), "n");
  // An action without a destination gives null, not an empty path, so callers must check before
  // they dereference.
  EXPECT_EQ(BatchAction::trash().destination(), nullptr);
  EXPECT_EQ(BatchAction::custom("x").kind(), BatchAction::Kind::custom);
}

}  // namespace
}  // namespace sorvex
