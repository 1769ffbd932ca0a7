/*
 * Checks how a file item becomes the entry that scripts see, and the two JSON forms of entries and
 * panel states. In json(), a size or cursor that is missing reads as null and the cloud state is
 * left out. The conversion to a json value drops absent fields, keeps the cloud state and can be
 * read back into an equal object.
 */
#include <gtest/gtest.h>

#include "SorvexCore/Scripting/ScriptEntry.h"
#include "SorvexCore/Scripting/ScriptPanelSide.h"
#include "SorvexCore/Scripting/ScriptPanelState.h"

namespace sorvex {
namespace {

using nlohmann::json;

// The half second in the time makes a conversion that loses the fraction fail the comparisons.
FileItem item(bool isDirectory, CloudState cloud) {
  return FileItem(FileItem::Fields{.url = isDirectory ? "/d/sub" : "/d/a.txt",
                                   .name = isDirectory ? "sub" : "a.txt",
                                   .baseName = isDirectory ? "sub" : "a",
                                   .ext = isDirectory ? "" : "txt",
                                   .kind = isDirectory ? FileKind::directory : FileKind::text,
                                   .isDirectory = isDirectory,
                                   .size = isDirectory ? std::nullopt : std::optional<std::int64_t>(5),
                                   .modified = dateFromSecondsSince1970(1700000000.5),
                                   .cloud = cloud});
}

TEST(ScriptEntryTest, FromAFileItem) {
  ScriptEntry file(item(false, CloudState::onlineOnly), true);
  EXPECT_EQ(file, ScriptEntry("/d/a.txt", "a.txt", false, true, "text", "txt", 5, 1700000000.5, "online_only"));
  EXPECT_EQ(ScriptEntry(item(false, CloudState::downloading), false).cloud, "downloading");
  // A downloaded file has no cloud word, unlike the two states above.
  EXPECT_EQ(ScriptEntry(item(false, CloudState::downloaded), false).cloud, std::nullopt);
  EXPECT_EQ(ScriptEntry(item(true, CloudState::none), false).kind, "directory");
}

TEST(ScriptEntryTest, JSONAndCodedForms) {
  ScriptEntry file(item(false, CloudState::onlineOnly), true);
  EXPECT_EQ(file.json(), (json{{"path", "/d/a.txt"},
                               {"name", "a.txt"},
                               {"is_dir", false},
                               {"is_marked", true},
                               {"kind", "text"},
                               {"ext", "txt"},
                               {"size", 5},
                               {"modified", 1700000000.5}}));
  json coded = file;
  EXPECT_EQ(coded["cloud"], "online_only");
  EXPECT_EQ(coded.get<ScriptEntry>(), file);

  ScriptEntry folder(item(true, CloudState::none), false);
  EXPECT_EQ(folder.json()["size"], nullptr);
  json codedFolder = folder;
  // Asked with contains because operator[] on a mutable json adds a missing key as null, which
  // would blur absent and null.
  EXPECT_FALSE(codedFolder.contains("size"));
  EXPECT_FALSE(codedFolder.contains("cloud"));
  EXPECT_EQ(codedFolder.get<ScriptEntry>(), folder);

  ScriptPanelState state{"left", "/d", {file, folder}, std::nullopt};
  EXPECT_EQ(state.json()["cursor"], nullptr);
  EXPECT_EQ(state.json()["entries"][1]["name"], "sub");
  json codedState = state;
  EXPECT_FALSE(codedState.contains("cursor"));
  EXPECT_EQ(codedState.get<ScriptPanelState>(), state);
}

TEST(ScriptEntryTest, PanelSideIsExactlyTheFourWords) {
  EXPECT_EQ(fromRaw<ScriptPanelSide>("other"), ScriptPanelSide::other);
  // There is no case folding or trimming, so a near miss gives nullopt and not the nearest side.
  EXPECT_EQ(fromRaw<ScriptPanelSide>("Left"), std::nullopt);
  EXPECT_EQ(fromRaw<ScriptPanelSide>("right "), std::nullopt);
  EXPECT_EQ(allCases<ScriptPanelSide>().size(), 4u);
}

}  // namespace
}  // namespace sorvex
