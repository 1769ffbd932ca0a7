/*
 * Covers how cloud files are recognised, downloaded and reported on when something goes wrong,
 * using ordinary files under a folder path that looks like a provider's. All those files are
 * already local, so the download tests cover the paths on which nothing has to be fetched. The job
 * version reports in a fixed order: it sets a cancel handler, finishes the job off the main
 * thread, then calls the completion on the main thread. A recording job stands between the two
 * threads and keeps what it was told.
 */
#include "SorvexCore/Integrations/CloudFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "Support/ScopedEnv.h"
#include "SorvexCore/Integrations/CloudUsage.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/TempDir.h"
#include "Support/MainQueue.h"

namespace sorvex {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

FileItem item(const fs::path& url, CloudState cloud, bool directory = false) {
  return FileItem({.url = url,
                   .name = url.filename().string(),
                   .kind = directory ? FileKind::directory : FileKind::other,
                   .isDirectory = directory,
                   .cloud = cloud});
}

// Only files whose listed state needs correcting come back: a local file listed with none, and one
// listed as downloading, which is reported as online only. The parent row, the folder and the
// files already listed as online only or downloaded are left out.
TEST(CloudFilesTest, StatesOfListedItems) {
  TempDir dir;
  const fs::path folder = dir.mkdir("Library/CloudStorage/Dropbox");
  const fs::path local = dir.write("Library/CloudStorage/Dropbox/local.txt", "x");
  const fs::path marked = dir.write("Library/CloudStorage/Dropbox/marked.txt", "x");
  const std::vector<FileItem> items = {
      FileItem::parent(folder),
      item(folder / "sub", CloudState::none, true),
      item(local, CloudState::none),
      item(marked, CloudState::downloading),
      item(folder / "online.txt", CloudState::onlineOnly),
      item(folder / "done.txt", CloudState::downloaded),
  };
  ListingToken token;
  EXPECT_EQ(CloudFiles::states(items, token), (std::map<fs::path, CloudState>{
                                                  {local, CloudState::downloaded},
                                                  {marked, CloudState::onlineOnly},
                                              }));
  EXPECT_EQ(CloudFiles::stateSource().states(items, token).size(), 2u);
  EXPECT_TRUE(CloudFiles::stateSource().isCloudLocation(folder));
  EXPECT_TRUE(CloudFiles::states({}, token).empty());
  // A cancelled token gives an empty map instead of a partial one.
  token.cancel();
  EXPECT_TRUE(CloudFiles::states(items, token).empty());

  EXPECT_FALSE(CloudFiles::isDataless(local));
  EXPECT_EQ(CloudFiles::state(local), CloudState::downloaded);
  // These calls look at a single path, and here a folder does get a state, unlike in the listing
  // above.
  EXPECT_EQ(CloudFiles::state(folder), CloudState::downloaded);
  EXPECT_EQ(CloudFiles::state(dir.write("outside.txt", "x")), CloudState::none);
  EXPECT_EQ(CloudFiles::state(dir / "missing"), CloudState::none);
}

TEST(CloudFilesTest, DownloadOfALocalOrMissingFileDoesNothing) {
  TempDir dir;
  // Set before the usage record is first touched in this test, so that anything saved would land
  // in the temporary folder, where the last check looks for it.
  testing::ScopedEnv support("SORVEX_SUPPORT_DIR", (dir / "support").string());
  const auto before = CloudUsage::shared()->current();
  ListingToken token;
  const fs::path local = dir.write("Library/CloudStorage/Dropbox/local.txt", "12345");
  // True means there was nothing left to do. That holds for a missing file and even with a
  // cancelled token, and none of these calls may count as usage.
  EXPECT_TRUE(CloudFiles::download(local, token, 0.25, 3600, 60));
  EXPECT_TRUE(CloudFiles::download(dir / "Library/CloudStorage/Dropbox/missing", token, 0.25, 3600, 60));
  token.cancel();
  EXPECT_TRUE(CloudFiles::download(local, token, 0.25, 3600, 60));
  EXPECT_EQ(CloudUsage::shared()->current(), before);
  EXPECT_FALSE(fs::exists(dir / "support/cloud-usage.json"));
}

// The finish report arrives on another thread while the test reads from the main one, so every
// access to the recorded values takes the mutex.
class RecordingJob final : public JobHandle {
 public:
  explicit RecordingJob(bool cancelWhenSet = false) : cancelWhenSet_(cancelWhenSet) {}
  void progress(std::string_view message, std::optional<double>) override {
    std::lock_guard lock(mutex_);
    progress_.emplace_back(message);
  }
  void finish(std::string_view message) override {
    std::lock_guard lock(mutex_);
    finished_.emplace_back(message);
    finishedOnMain_ = isMainThread();
  }
  std::function<void()> cancelHandler() const override {
    std::lock_guard lock(mutex_);
    return handler_;
  }
  void setCancelHandler(std::function<void()> handler) override {
    {
      std::lock_guard lock(mutex_);
      handler_ = handler;
    }
    // Called after the lock is released, because the handler may call back into this job and
    // std::mutex cannot be locked twice by one thread. With the flag set, the job is cancelled
    // before any work can start.
    if (cancelWhenSet_) handler();
  }
  std::vector<std::string> progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::vector<std::string> finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  bool finishedOnMain() const {
    std::lock_guard lock(mutex_);
    return finishedOnMain_;
  }

 private:
  const bool cancelWhenSet_;
  mutable std::mutex mutex_;
  std::function<void()> handler_;
  std::vector<std::string> progress_;
  std::vector<std::string> finished_;
  bool finishedOnMain_ = false;
};

TEST(CloudFilesTest, JobFindsNothingToDownload) {
  TempDir dir;
  for (bool cancel : {false, true}) {
    auto job = std::make_shared<RecordingJob>(cancel);
    bool completed = false;
    // The starting values are deliberately wrong, so the empty results below prove that the
    // completion really delivered them.
    std::vector<fs::path> downloaded{"sentinel"};
    std::optional<std::string> failure{"sentinel"};
    CloudFiles::download({dir.write("Library/CloudStorage/Dropbox/a.txt", "x"), dir / "missing"}, job,
                         [&](std::vector<fs::path> files, std::optional<std::string> text) {
                           EXPECT_TRUE(isMainThread());
                           EXPECT_EQ(job->finished().size(), 1u);  // the finish report came first
                           downloaded = std::move(files);
                           failure = std::move(text);
                           completed = true;
                         });
    // The handler is in place as soon as download returns, before the main queue has run.
    EXPECT_TRUE(job->cancelHandler());
    // The completion needs the main queue, so waiting without running it would never end well.
    ASSERT_TRUE(runMainUntil([&] { return completed; }, testing::kPatience));
    EXPECT_TRUE(job->progress().empty());
    EXPECT_EQ(job->finished(), std::vector<std::string>{cancel ? "Cancelled" : "Nothing to download"});
    EXPECT_FALSE(job->finishedOnMain());
    EXPECT_TRUE(downloaded.empty());
    // Cancelling is no failure: the text is absent in both rounds, and only the finish message
    // tells them apart.
    EXPECT_EQ(failure, std::nullopt);
  }
}

// A timeout is blamed on the provider, by name if it is known, because the user can act on that.
// Other errors show the system's own text.
TEST(CloudFilesTest, FailureTexts) {
  const fs::path file = "/home/a/Library/CloudStorage/Dropbox/report.pdf";
  struct Case {
    int error;
    std::optional<CloudProvider> provider;
    std::string text;
  };
  const std::vector<Case> table = {
      {ETIMEDOUT, CloudProvider::dropbox(),
       "Dropbox did not deliver report.pdf. Check that Dropbox is running, signed in and online."},
      {ETIMEDOUT, std::nullopt,
       "The cloud provider did not deliver report.pdf. Check that its app is running, signed in and online."},
      {ENOENT, CloudProvider::dropbox(), "Cannot download report.pdf: No such file or directory"},
      {EIO, std::nullopt, "Cannot download report.pdf: Input/output error"},
  };
  for (const auto& row : table) EXPECT_EQ(CloudFiles::readFailure(file, row.error, row.provider), row.text);

  // These errors may pass if the read is tried again; a missing file or refused access will not,
  // so the second list must stay out.
  for (int error : {ETIMEDOUT, EAGAIN, ENOTCONN, ENETDOWN, ENETUNREACH}) EXPECT_TRUE(CloudFiles::isTransient(error));
  for (int error : {0, ENOENT, EIO, EACCES, EINTR, ECONNREFUSED}) EXPECT_FALSE(CloudFiles::isTransient(error));

  EXPECT_EQ(CloudFiles::DownloadError::cancelled().errorDescription(), "Download cancelled.");
  EXPECT_EQ(CloudFiles::DownloadError::failed("x").errorDescription(), "x");
}

}  // namespace
}  // namespace sorvex
