// Copies for an act that judged its paths (an agent's), while another process moves the source's
// folder into a hidden folder and back at a chosen step of the copy: nothing the source held or
// showed while it lay there reaches the copy or a report.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "OperationTestSupport.h"
#include "SecondFileSystem.h"
#include "SorvexCore/Platform/JudgedPlaces.h"
#include "SorvexCore/Platform/OwnedFD.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

constexpr const char* kSecretAttribute = "user.secret";

// Writes the file in place (the same file, as a process writing it would).
void put(const fs::path& file, std::string_view text) { std::ofstream(file, std::ios::trunc) << text; }

// L/x holds a file, a FIFO and a link; H is the hidden folder, R the copies' folder.
class JudgedCopyTest : public testing::OperationTest {
 protected:
  struct Row {
    const char* name;
    std::string source;   // below the row's folder
    std::string moved;    // the folder moved into H: "L/x" or "L"
    std::string call;     // the call before which it is moved (none: never)
    std::string trigger;  // that call's path, below the row's folder
    int occurrence;       // the how manieth such call
    enum class Back { never, atTheNextCall, duringTheData } back;
  };

  // Pins `path` as the agents' fence does for an act: the item, with everything below it when it
  // is carried, and the folder it is named in, itself.
  static void pinLikeTheFence(const JudgedPlaces& judged, const fs::path& path, bool carried) {
    using Extent = JudgedPlaces::Extent;
    for (const auto& [at, extent] : {std::pair{path, carried ? Extent::withContents : Extent::itself},
                                     std::pair{path.parent_path(), Extent::itself}}) {
      OwnedFD fd(::open(at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      ASSERT_TRUE(fd.isValid()) << at;
      judged.pin(at.string(), fd.get(), extent);
    }
  }

  // What lies in the hidden folder and nowhere else: the file's words, a file of its own, an
  // attribute, a mode and a link text.
  static void hide(const fs::path& x) {
    put(x / "f.txt", "SECRET");
    put(x / "hidden-only.txt", "SECRET");
    ASSERT_EQ(::setxattr((x / "f.txt").c_str(), kSecretAttribute, "SECRET", 6, 0), 0);
    ASSERT_EQ(::setxattr(x.c_str(), kSecretAttribute, "SECRET", 6, 0), 0);
    ASSERT_EQ(::chmod((x / "p").c_str(), 0751), 0);
    fs::remove(x / "l");
    fs::create_symlink("SECRET", x / "l");
  }
  static void show(const fs::path& x) {
    fs::remove(x / "hidden-only.txt");
    put(x / "f.txt", "visible");
    (void)::removexattr((x / "f.txt").c_str(), kSecretAttribute);
    (void)::removexattr(x.c_str(), kSecretAttribute);
    ASSERT_EQ(::chmod((x / "p").c_str(), 0640), 0);
    fs::remove(x / "l");
    fs::create_symlink("target", x / "l");
  }

  // Nothing under `copies` holds, is named, or carries anything hidden.
  static void expectNothingHidden(const fs::path& copies) {
    for (const auto& entry : fs::recursive_directory_iterator(copies)) {
      const fs::path& item = entry.path();
      SCOPED_TRACE(item.string());
      EXPECT_EQ(item.filename().string().find("hidden-only"), std::string::npos);
      const auto status = fs::symlink_status(item);
      if (fs::is_symlink(status)) {
        EXPECT_NE(fs::read_symlink(item), "SECRET");
        continue;
      }
      if (fs::is_regular_file(status)) {
        EXPECT_EQ(readFile(item).find("SECRET"), std::string::npos);
      }
      if (fs::is_fifo(status)) {
        EXPECT_NE(status.permissions() & fs::perms::mask, fs::perms(0751));
      }
      char value[16];
      EXPECT_LT(::getxattr(item.c_str(), kSecretAttribute, value, sizeof value), 0);
    }
  }
};

TEST_F(JudgedCopyTest, NothingReadWhileTheSourceLayInAHiddenFolderIsCopied) {
  using Back = Row::Back;
  // A folder is listed twice: for the totals, then for its copy.
  const Row rows[] = {
      {"nothing moves: a file", "L/x/f.txt", "L/x", "", "", 0, Back::never},
      {"nothing moves: a folder", "L/x", "L/x", "", "", 0, Back::never},
      {"a file copied while its folder lies there", "L/x/f.txt", "L/x", "copyItem", "L/x/f.txt", 1, Back::never},
      {"a file read there, back before the copy is kept", "L/x/f.txt", "L/x", "copyItem", "L/x/f.txt", 1,
       Back::duringTheData},
      {"a FIFO copied while its folder lies there", "L/x/p", "L/x", "copyItem", "L/x/p", 1, Back::never},
      {"a link copied while its folder lies there", "L/x/l", "L/x", "copyItem", "L/x/l", 1, Back::never},
      {"a folder listed there", "L/x", "L/x", "contents", "L/x", 2, Back::never},
      {"a folder listed there, back before its items are copied", "L/x", "L/x", "contents", "L/x", 2,
       Back::atTheNextCall},
      {"a folder's file copied while the folder lies there", "L/x", "L/x", "copyItem", "L/x/f.txt", 1, Back::never},
      {"a folder's attributes read while the folder above it lies there", "L/x", "L", "copyMetadata", "L/x", 1,
       Back::never},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path base = fs::canonical(dir.path()) / std::to_string(n++);
    const fs::path x = base / "L/x";
    fs::create_directories(x);
    put(x / "f.txt", "visible");
    put(x / "g.txt", "plain");
    ASSERT_EQ(::mkfifo((x / "p").c_str(), 0640), 0);
    fs::create_symlink("target", x / "l");
    fs::create_directories(base / "H");
    fs::create_directories(base / "R");
    const JudgedPlaces judged = JudgedPlaces::judging();
    pinLikeTheFence(judged, base / row.source, true);
    pinLikeTheFence(judged, base / "R", false);

    // Where x lies while its folder is in H.
    const fs::path away = base / "H" / fs::path(row.moved).filename();
    const fs::path hiddenX = row.moved == "L" ? away / "x" : away;
    enum class Stage { waiting, hidden, back } stage = Stage::waiting;
    int seen = 0;
    auto goBack = [&] {
      show(hiddenX);
      fs::rename(away, base / row.moved);
      stage = Stage::back;
    };
    files.beforeCall = [&](const std::string& call, const fs::path& path) {
      if (stage == Stage::hidden && row.back == Back::atTheNextCall) return goBack();
      if (stage != Stage::waiting || row.call.empty() || call != row.call || path != base / row.trigger) return;
      if (++seen < row.occurrence) return;
      fs::rename(base / row.moved, away);
      hide(hiddenX);
      stage = Stage::hidden;
    };
    files.onChunk = [&](std::int64_t) {
      if (stage == Stage::hidden && row.back == Back::duringTheData) goBack();
    };
    auto request = FileOperationRequest::copy({base / row.source}, base / "R", ConflictPolicy::skip);
    request.refusesLinks = true;
    request.judged = judged;
    auto operation = run(std::move(request));
    files.beforeCall = nullptr;
    files.onChunk = nullptr;

    expectNothingHidden(base / "R");
    EXPECT_EQ(operation->state().message().find("hidden-only"), std::string::npos);
    for (const auto& error : operation->errors()) {
      EXPECT_EQ(error.underlying.path.string().find("hidden-only"), std::string::npos);
    }
    if (row.call.empty()) {
      EXPECT_EQ(operation->state(), OperationState::finished());
      EXPECT_TRUE(operation->errors().empty());
      const fs::path copy = base / "R" / fs::path(row.source).filename();
      EXPECT_EQ(readFile(row.source == "L/x" ? copy / "f.txt" : copy), "visible");
    } else {
      EXPECT_NE(stage, Stage::waiting) << "the step was never reached";
    }
  }
}

// An item of a folder listed in place whose copy then fails because of what was done to it while
// the folder lay in the hidden folder: the failure tells what the folder held there, so it is told
// only as the folder's move (ESTALE on the folder), never as the item's own error under its name.
TEST_F(JudgedCopyTest, AnItemsFailureIsToldOnlyWhileItsFolderStoodWhereJudged) {
  struct Case {
    const char* name;
    std::string call;  // the call on L/x/<item> before which the folder goes there
    std::string item;
    int occurrence;  // a folder is opened twice: for the totals, then for its copy
    bool back;       // the folder is back before that call
    std::function<void(const fs::path& x)> there;
  };
  const auto removeFile = [](const fs::path& x) { fs::remove(x / "g.txt"); };
  const auto fileMadeFolder = [](const fs::path& x) {
    fs::remove(x / "g.txt");
    fs::create_directory(x / "g.txt");
  };
  const auto removeFolder = [](const fs::path& x) { fs::remove_all(x / "gone-folder"); };
  const Case cases[] = {
      {"a file removed there, the folder back", "copyItem", "g.txt", 1, true, removeFile},
      {"a file removed there, the folder still there", "copyItem", "g.txt", 1, false, removeFile},
      {"a file made a folder there, the folder back", "copyItem", "g.txt", 1, true, fileMadeFolder},
      {"a subfolder removed there, the folder back", "openFolder", "gone-folder", 2, true, removeFolder},
      {"a subfolder removed there, the folder still there", "openFolder", "gone-folder", 2, false, removeFolder},
  };
  // A move to another file system walks the same way, then takes out what it copied.
  const auto second = testing::findSecondFileSystem(dir.path());
  int n = 0;
  for (const bool move : {false, true}) {
    if (move && second.root.empty()) {
      ADD_FAILURE() << second.reason;
      continue;
    }
    for (const auto& row : cases) {
      SCOPED_TRACE(std::string(move ? "moved: " : "copied: ") + row.name);
      const std::string number = "failure" + std::to_string(n++);
      const fs::path base = fs::canonical(dir.path()) / number;
      const fs::path x = base / "L/x";
      const fs::path copies = move ? second.root / number : base / "R";
      fs::create_directories(x / "gone-folder");
      put(x / "f.txt", "visible");
      put(x / "g.txt", "plain");
      put(x / "gone-folder/h.txt", "plain");
      fs::create_directories(base / "H");
      fs::create_directories(copies);
      const JudgedPlaces judged = JudgedPlaces::judging();
      pinLikeTheFence(judged, x, true);
      pinLikeTheFence(judged, copies, false);
      int seen = 0;
      files.beforeCall = [&](const std::string& call, const fs::path& path) {
        if (call != row.call || path != x / row.item || ++seen != row.occurrence) return;
        fs::rename(x, base / "H/x");
        row.there(base / "H/x");
        if (row.back) fs::rename(base / "H/x", x);
      };
      auto request = move ? FileOperationRequest::move({x}, copies, ConflictPolicy::skip)
                          : FileOperationRequest::copy({x}, copies, ConflictPolicy::skip);
      request.refusesLinks = true;
      request.judged = judged;
      auto operation = run(std::move(request));
      files.beforeCall = nullptr;

      ASSERT_EQ(seen, row.occurrence) << "the step was never reached";
      EXPECT_FALSE(fs::exists(copies / "x" / row.item / "h.txt"));
      ASSERT_FALSE(operation->errors().empty()) << operation->state().message();
      for (const auto& error : operation->errors()) {
        SCOPED_TRACE(error.description());
        EXPECT_EQ(error.underlying.code, ESTALE);
        EXPECT_EQ(error.underlying.path.string().find(row.item), std::string::npos);
        EXPECT_EQ(error.url.string().find(row.item), std::string::npos);
        EXPECT_EQ(error.destination.value_or("").string().find(row.item), std::string::npos);
      }
      EXPECT_EQ(operation->state().message().find(row.item), std::string::npos) << operation->state().message();
    }
  }
  if (!second.root.empty()) fs::remove_all(second.root);
}

}  // namespace
}  // namespace sorvex
