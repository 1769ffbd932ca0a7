#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PanelFixture.h"
#include "SorvexCore/Integrations/CloudStateSource.h"
#include "SorvexCore/Integrations/GitStatusSource.h"
#include "SorvexCore/Panels/PanelModel.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/MainQueue.h"

namespace sorvex::panels_test {

// A listing function that returns its token and delivers only when the test says so.
struct FakeListing {
  struct Request {
    fs::path url;
    std::function<void(std::vector<FileItem>)> onChunk;
    DirectoryLister::Completion completion;
    std::shared_ptr<ListingToken> token;
  };
  std::vector<Request> requests;

  PanelModel::ListingFunction function() {
    return [this](const fs::path& url, std::function<void(std::vector<FileItem>)> onChunk,
                  DirectoryLister::Completion completion) {
      auto token = std::make_shared<ListingToken>();
      requests.push_back({url, std::move(onChunk), std::move(completion), token});
      return token;
    };
  }
  Request& last() { return requests.back(); }
  void chunk(std::vector<FileItem> items) { last().onChunk(std::move(items)); }
  void finish() { last().completion(std::int64_t{0}); }
  void fail(DirectoryListerError error) { last().completion(std::unexpected(error)); }
};

// A git source that records what it is asked and answers when told.
struct FakeGit : GitStatusSource {
  struct Pending {
    fs::path folder;
    Completion completion;
    std::shared_ptr<GitRequest> request;
  };
  std::vector<Pending> requests;
  std::vector<fs::path> invalidated;

  std::shared_ptr<GitRequest> status(const fs::path& folder, Completion completion) override {
    auto request = std::make_shared<GitRequest>();
    requests.push_back({folder, std::move(completion), request});
    return request;
  }
  void invalidate(const fs::path& directory) override { invalidated.push_back(directory); }

  // Answers the latest request, as the provider does unless it was cancelled.
  void answer(std::optional<GitDirectoryStatus> status) {
    // A copy: the completion may ask again, which grows the list.
    Pending pending = requests.back();
    if (!pending.request->isCancelled()) pending.completion(std::move(status));
  }
};

// Cloud states from a table, counting the calls.
struct FakeCloud : CloudStateSource {
  bool cloud = false;
  std::map<fs::path, CloudState> table;
  mutable std::atomic<int> calls{0};
  std::function<void()> during;  // runs inside each call, off the main thread
  bool isCloudLocation(const fs::path&) const override { return cloud; }
  std::map<fs::path, CloudState> states(const std::vector<FileItem>& items, const ListingToken& token) const override {
    ++calls;
    if (during) during();
    std::map<fs::path, CloudState> result;
    if (token.isCancelled()) return result;
    for (const FileItem& item : items) {
      if (auto found = table.find(item.url()); found != table.end() && found->second != item.cloud()) {
        result.emplace(item.url(), found->second);
      }
    }
    return result;
  }
};

// Serves locations under "/served", recording the threads it lists on.
struct ServingProvider : PanelContentProvider {
  std::mutex mutex;
  std::vector<std::thread::id> listingThreads;
  std::optional<std::string> failure;
  std::vector<FileItem> entries;

  bool handles(const fs::path& location) override { return location.native().starts_with("/served"); }
  std::optional<fs::path> location(const FileItem& item) override {
    if (item.name().ends_with(".zip")) return fs::path("/served") / item.name();
    return std::nullopt;
  }
  std::expected<std::vector<FileItem>, PanelContentError> items(const fs::path&) override {
    {
      std::lock_guard lock(mutex);
      listingThreads.push_back(std::this_thread::get_id());
    }
    if (failure) throw std::runtime_error(*failure);
    return entries;
  }
  fs::path parentLocation(const fs::path& location) override {
    return location.native() == "/served/a.zip" ? fs::path("/data/work") : location.parent_path();
  }
  std::string name(const fs::path& location) override { return location.filename().native(); }
  fs::path root(const fs::path&) override { return "/data/work"; }
  std::string displayPath(const fs::path& location) override { return "zip:" + location.native(); }
};

// Panels with a fake listing, a manual clock and fake git and cloud sources.
class ListingTest : public PanelTest {
 protected:
  void SetUp() override {
    Clock::setShared(clock);
    PanelModel::listingFunction = listing.function();
    PanelModel::setGitProvider(git);
    PanelModel::setCloudStateSource(cloud);
  }
  void TearDown() override {
    PanelModel::setGitProvider(nullptr);
    PanelModel::setCloudStateSource(nullptr);
    PanelModel::mountSource = MountSource::system();
    PanelTest::TearDown();
  }

  // A panel on `kFolder` that does not watch (the folder does not exist).
  std::shared_ptr<PanelModel> makePanel(SortDescriptor sort = kByName) {
    auto panel = PanelModel::make(kFolder, sort, false);
    panel->setWatchesDirectory(false);
    return panel;
  }

  // Moves the clock and runs the main-queue work that came due.
  void advance(double seconds) {
    clock->advance(seconds);
    testing::drainMain();
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FakeListing listing;
  std::shared_ptr<FakeGit> git = std::make_shared<FakeGit>();
  std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>();
};

}  // namespace sorvex::panels_test
