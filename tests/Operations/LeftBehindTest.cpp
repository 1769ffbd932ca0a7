// What a run killed at any point leaves under hidden names is settled by the next start or the next
// run there, as the killed run meant it: nothing of a move is lost, nothing stays hidden.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CutRun.h"
#include "OperationTestSupport.h"
#include "SecondFileSystem.h"
#include "SorvexCore/Operations/LeftBehind.h"
#include "SorvexCore/Platform/AsideName.h"
#include "SorvexCore/Platform/HiddenTemporaryName.h"
#include "SorvexCore/Platform/OwnerMark.h"
#include "SorvexCore/Platform/SystemFileManager.h"
#include "SorvexCore/Platform/UnsettledFolders.h"
#include "Support/FuseDisk.h"
#include "Support/SeparateRun.h"
#include "Support/TemporarySupportFolder.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::filesIn;
using testing::readFile;

// No test of this program writes the lists into the real support folder.
[[maybe_unused]] const auto* const kSupportFolder =
    ::testing::AddGlobalTestEnvironment(new testing::TemporarySupportFolder);

// Names of ours under `folder`, at any depth, that hold something hidden.
std::vector<fs::path> hiddenBelow(const fs::path& folder) {
  std::vector<fs::path> found;
  if (!fs::is_directory(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".sorvex-")) found.push_back(entry.path());
  }
  return found;
}

// What the makers below leave, made in a program of its own that then ends: what it makes has a
// maker that has ended, and the making (library code) runs in no fork child of this threaded one.
int makeLeftovers() {
  const fs::path folder = testing::separateValue("FOLDER");
  std::error_code ignored;
  fs::create_directories(folder / hiddenTemporaryName() / "deep", ignored);
  std::ofstream(folder / hiddenTemporaryName()) << "half a copy";
  std::ofstream(folder / asideName("free")) << "old free";
  std::ofstream(folder / asideName("taken")) << "old taken";
  return 0;
}

int listUnsettledFolders() {
  const fs::path folder = testing::separateValue("FOLDER");
  UnsettledFolders::note(folder);
  UnsettledFolders::note(testing::separateValue("GONE"));
  std::ofstream(folder / hiddenTemporaryName()) << "half a copy";
  return 0;
}

[[maybe_unused]] const bool kMakersRegistered = testing::registerSeparateWork("make-leftovers", makeLeftovers) &&
                                               testing::registerSeparateWork("list-unsettled", listUnsettledFolders);

void inAProgramThatEnds(std::string_view work, const std::vector<std::pair<std::string, std::string>>& values) {
  testing::SeparateWorker maker(values, testing::Mounts::shared, work);
  ASSERT_TRUE(maker.started());
  const int status = maker.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

class LeftBehindTest : public testing::OperationTest {
 protected:
  // Each test its own lists, so that no other test's killed children are settled here.
  ScopedEnv support{"SORVEX_SUPPORT_DIR", (dir / "support").string()};
  fs::path lists() const { return dir / "support/Unsettled"; }
};

// Only what makers that ended left goes, each as meant; a living maker's, an unmarked name and
// anyone else's names stay.
TEST_F(LeftBehindTest, SettlesOnlyWhatEndedMakersLeftAsTheyMeantIt) {
  const fs::path folder = dir / "f";
  fs::create_directories(folder);
  dir.write("f/.sorvex-copy-theirs", "not ours");
  const std::string mine = hiddenTemporaryName();
  dir.write("f/" + mine + "/x", "being built");
  const std::string unmarked = unmarkedHiddenName();
  dir.write("f/" + unmarked, "set aside under a long name");
  dir.write("f/taken", "the replacement");
  inAProgramThatEnds("make-leftovers", {{"FOLDER", folder.string()}});
  auto opened = files.openFolder(folder);
  ASSERT_TRUE(opened.has_value());
  LeftBehind::settle(files, *opened);
  std::vector<std::string> kept{".sorvex-copy-theirs", mine, unmarked, "free", "taken"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(testing::namesIn(folder), kept);
  EXPECT_EQ(readFile(folder / "free"), "old free");
  EXPECT_EQ(readFile(folder / "taken"), "the replacement");
  EXPECT_EQ(readFile(folder / mine / "x"), "being built");
}

// The lists of ended processes are settled at the transfer queue's start and dropped; a folder that
// cannot be opened now passes to the list of the process that settles.
TEST_F(LeftBehindTest, TheQueuesStartSettlesTheFoldersThatEndedRunsListed) {
  const fs::path folder = dir / "dest";
  const fs::path gone = dir / "unplugged";
  fs::create_directories(folder);
  fs::create_directories(gone);
  inAProgramThatEnds("list-unsettled", {{"FOLDER", folder.string()}, {"GONE", gone.string()}});
  fs::remove(gone);
  ASSERT_EQ(testing::namesIn(folder).size(), 1u);
  ASSERT_EQ(testing::namesIn(lists()).size(), 1u);
  {
    TransferQueue started{files};
    auto operation = started.enqueue(FileOperationRequest::createDirectory("made", dir.path()));
    finish(operation);
    EXPECT_EQ(operation->state(), OperationState::finished()) << operation->state().message();
  }
  EXPECT_EQ(testing::namesIn(folder), std::vector<std::string>{});
  // Only this process's list is left, naming the folder that could not be opened.
  EXPECT_EQ(testing::namesIn(lists()), std::vector<std::string>{OwnerMark::current().text()});
  EXPECT_EQ(readFile(lists() / OwnerMark::current().text()), gone.string() + std::string(1, '\0'));
}

// Where the destination lies: another file system reached by copying, or an exFAT disk through
// FUSE, which has neither the exchange of two names nor unnamed files.
enum class Destination { otherFileSystem, fuseExfat };

class KilledMoveTest : public LeftBehindTest, public ::testing::WithParamInterface<Destination> {
 protected:
  void SetUp() override {
    if (GetParam() == Destination::fuseExfat) {
      disk.emplace(testing::FuseDisk::Format::exfat);
      if (!disk->unavailable().empty()) GTEST_SKIP() << disk->unavailable();
      root = disk->path();
    } else {
      second = testing::findSecondFileSystem(dir.path());
      if (second.root.empty()) GTEST_SKIP() << second.reason;
      root = second.root;
    }
  }
  void TearDown() override {
    if (!second.root.empty()) fs::remove_all(second.root);
    disk.reset();
  }
  std::optional<testing::FuseDisk> disk;
  testing::SecondFileSystem second;
  fs::path root;
};

// Real kills of a move at seeded points: a folder that replaces a file (built whole under a hidden
// name, then swapped in), a folder merged into one whose files it replaces, a file replacing a file,
// every copy checked under a hidden name first. After the next start's settling, every file of the
// move is whole at its source or its place, every file at the destination is whole (what was there
// or what was moved), and nothing is left under a hidden name. A file may be at both ends: the
// kill fell between its copy and its source's removal.
TEST_P(KilledMoveTest, AfterSettlingEveryFileIsWholeAtItsSourceOrItsPlaceAndNothingIsHidden) {
  const std::map<std::string, std::string> moved = {
      {"f/a", "fa"}, {"f/b", std::string(300'000, 'b')}, {"f/s1/c", "fc"}, {"f/s1/s2/e", "fe"},
      {"g/a", "ga"}, {"g/s/b", "gsb"},                    {"g/n", "gn"},    {"h", "h"}};
  const std::map<std::string, std::string> there = {{"f", "in the way"}, {"g/a", "old ga"}, {"g/s/b", "old gsb"},
                                                    {"g/keep", "keep"},  {"h", "old h"}};
  const fs::path source = dir / "src";
  auto lay = [&] {
    fs::remove_all(source);
    for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
    for (const auto& [name, content] : moved) dir.write("src/" + name, content);
    for (const auto& [name, content] : there) {
      fs::create_directories((root / name).parent_path());
      std::ofstream(root / name) << content;
    }
  };
  auto request = FileOperationRequest::move({source / "f", source / "g", source / "h"}, root, ConflictPolicy::overwrite);
  request.verifyCopies = true;

  lay();
  const long calls = testing::cutRun(request, 0);
  ASSERT_GT(calls, 0);
  auto whole = moved;
  whole["g/keep"] = "keep";
  ASSERT_EQ(filesIn(root), whole) << "the move does not run to its end uncut";
  ASSERT_EQ(filesIn(source), (std::map<std::string, std::string>{}));

  std::mt19937 draws(76);
  for (int trial = 0; trial < 16; ++trial) {
    lay();
    const long point = 1 + static_cast<long>(draws() % static_cast<unsigned long>(calls));
    SCOPED_TRACE("cut before change " + std::to_string(point) + " of " + std::to_string(calls));
    testing::cutRun(request, point);
    LeftBehind::settleListed(SystemFileManager::shared());

    EXPECT_EQ(hiddenBelow(root), std::vector<fs::path>{});
    EXPECT_EQ(hiddenBelow(source), std::vector<fs::path>{});
    const auto placed = filesIn(root);
    const auto left = filesIn(source);
    for (const auto& [name, content] : moved) {
      const bool atPlace = placed.contains(name) && placed.at(name) == content;
      const bool atSource = left.contains(name) && left.at(name) == content;
      EXPECT_TRUE(atPlace || atSource) << name << " is lost";
    }
    for (const auto& [name, content] : placed) {
      const bool fromMove = moved.contains(name) && moved.at(name) == content;
      const bool before = there.contains(name) && there.at(name) == content;
      EXPECT_TRUE(fromMove || before) << name << " is not whole: " << content.substr(0, 16);
    }
    EXPECT_EQ(readFile(root / "g/keep"), "keep");
    EXPECT_TRUE(fs::exists(root / "f") && fs::exists(root / "h"));
    // The lists of the killed runs went with their settling.
    for (const auto& list : testing::namesIn(lists())) {
      auto maker = OwnerMark::parse(list);
      EXPECT_TRUE(maker && maker->liveness() == OwnerMark::Liveness::alive) << list;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Destinations, KilledMoveTest, ::testing::Values(Destination::otherFileSystem, Destination::fuseExfat),
                         [](const auto& info) {
                           return std::string(info.param == Destination::fuseExfat ? "FuseExfat" : "OtherFileSystem");
                         });

}  // namespace
}  // namespace sorvex
