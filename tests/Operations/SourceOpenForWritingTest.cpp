// A move leaves a source that a program holds open for writing: a write it has under way, or one
// it makes later through that descriptor or a shared mapping, would land in a file without a name.
// A program that only reads it does not keep it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "OperationTestSupport.h"
#include "SecondFileSystem.h"
#include "SorvexCore/Operations/OperationRunner.h"
#include "Support/FuseDisk.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::FuseDisk;
using testing::readFile;

enum class Disk { temporary, memory, fat, exfat };

struct Where {
  const char* name;
  Disk disk;
};

enum class Holder { writer, sharedMapping, reader };

struct HolderCase {
  const char* name;
  Holder holder;
  bool kept;
};

const std::string kOld = "old version!";
const std::string kNew = "new version!";

// A program's hold on a file, taken before the move and used after it.
class Hold {
 public:
  Hold(Holder holder, const fs::path& file) : holder_(holder) {
    const int flags = holder == Holder::writer ? O_WRONLY : holder == Holder::reader ? O_RDONLY : O_RDWR;
    fd_ = ::open(file.c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << file << ": " << std::strerror(errno);
    if (holder != Holder::sharedMapping || fd_ < 0) return;
    void* mapped = ::mmap(nullptr, kOld.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    EXPECT_NE(mapped, MAP_FAILED) << std::strerror(errno);
    if (mapped != MAP_FAILED) map_ = static_cast<char*>(mapped);
    // The mapping alone holds the file open for writing from here on.
    ::close(fd_);
    fd_ = -1;
  }
  // Saves the new version where the holder can write, and lets go.
  void saveAndLetGo() {
    if (holder_ == Holder::writer && fd_ >= 0) {
      EXPECT_EQ(::pwrite(fd_, kNew.data(), kNew.size(), 0), static_cast<ssize_t>(kNew.size()));
    }
    if (map_) {
      std::memcpy(map_, kNew.data(), kNew.size());
      EXPECT_EQ(::msync(map_, kNew.size(), MS_SYNC), 0) << std::strerror(errno);
    }
    letGo();
  }
  ~Hold() { letGo(); }

 private:
  void letGo() {
    if (map_) ::munmap(map_, kOld.size());
    map_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  Holder holder_;
  int fd_ = -1;
  char* map_ = nullptr;
};

class SourceOpenForWritingTest : public testing::OperationTest, public ::testing::WithParamInterface<Where> {
 protected:
  void SetUp() override {
    const Disk disk = GetParam().disk;
    if (disk == Disk::fat || disk == Disk::exfat) {
      fuse.emplace(disk == Disk::fat ? FuseDisk::Format::fat : FuseDisk::Format::exfat);
      if (!fuse->unavailable().empty()) GTEST_SKIP() << fuse->unavailable();
      sources = *fuse / "src";
      into = dir / "dst";
    } else {
      second = testing::findSecondFileSystem(dir.path());
      if (second.root.empty()) GTEST_SKIP() << second.reason;
      sources = disk == Disk::temporary ? dir / "src" : second.root / "src";
      into = disk == Disk::temporary ? second.root : dir / "dst";
    }
    fs::create_directories(sources);
    fs::create_directories(into);
  }
  void TearDown() override {
    fuse.reset();
    if (!second.root.empty()) fs::remove_all(second.root);
  }
  static void writeOn(const fs::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  std::optional<FuseDisk> fuse;
  testing::SecondFileSystem second;
  fs::path sources;
  fs::path into;
};

TEST_P(SourceOpenForWritingTest, ASourceHeldOpenForWritingStaysWithTheWriteItMakesAfterTheMove) {
  const HolderCase cases[] = {
      {"an open descriptor", Holder::writer, true},
      {"a shared writable mapping", Holder::sharedMapping, true},
      {"a reader", Holder::reader, false},
  };
  int round = 0;
  for (const HolderCase& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string tag = "f" + std::to_string(++round);
    const fs::path folder = sources / tag;
    fs::create_directories(folder);
    writeOn(folder / "doc", kOld);
    writeOn(folder / "other", "other");
    const fs::path doc = folder / "doc";
    const fs::path moved = into / tag;
    // What the holder's save leaves in a file no move touches: fusefat drops writes made through
    // a mapping.
    const fs::path control = sources / (tag + "-control");
    writeOn(control, kOld);
    Hold(each.holder, control).saveAndLetGo();
    const std::string saved = readFile(control);
    std::optional<Hold> hold(std::in_place, each.holder, doc);
    // Also held across the file's own removal, as a save under way is.
    auto operation = run(FileOperationRequest::move({folder}, into, ConflictPolicy::ask));
    hold->saveAndLetGo();
    hold.reset();
    EXPECT_EQ(operation->state(), OperationState::finished());
    EXPECT_EQ(readFile(moved / "doc"), kOld);
    EXPECT_EQ(readFile(moved / "other"), "other");
    EXPECT_FALSE(fs::exists(folder / "other"));
    bool named = false;
    for (const auto& error : operation->errors()) named = named || error.url == doc;
    if (each.kept) {
      EXPECT_TRUE(fs::exists(doc)) << "the source went while it was open for writing";
      if (fs::exists(doc)) {
        EXPECT_EQ(readFile(doc), saved);
      }
      EXPECT_TRUE(named) << "the run does not say that it kept " << doc;
    } else {
      EXPECT_FALSE(fs::exists(doc));
      EXPECT_FALSE(named);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, SourceOpenForWritingTest,
                         ::testing::Values(Where{"TemporaryFolder", Disk::temporary}, Where{"Tmpfs", Disk::memory},
                                           Where{"FAT", Disk::fat}, Where{"exFAT", Disk::exfat}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvex
