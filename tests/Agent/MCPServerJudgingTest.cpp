#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "MCPSocketFixture.h"
#include "Support/LockTestFileSystem.h"
#include "Support/SocketClient.h"

namespace sorvex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Whatever a test does, the held file system answers at last, so that no thread waits for good:
// when the test lets it go (`now`), or once the suite's patience has run out.
class ReleasedAtLast {
 public:
  explicit ReleasedAtLast(testing::LockTestFileSystem& mounted)
      : guard_([this, &mounted] {
          std::unique_lock lock(mutex_);
          ended_.wait_for(lock, std::chrono::duration<double>(testing::kPatience), [&] { return done_; });
          lock.unlock();
          mounted.release();
        }) {}
  ~ReleasedAtLast() { now(); }
  void now() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    if (guard_.joinable()) guard_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread guard_;  // last: it starts once the rest is made
};

// What a tool judges, it judges off the main queue: one client's path that takes long to walk,
// or never ends walking, holds no other client's answer.
class MCPServerJudgingTest : public testing::MCPSocketFixture {
 protected:
  static std::string toolCall(int id, const std::string& tool, const json& arguments) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", arguments}}}}
               .dump() +
           "\n";
  }
  static std::string ping(int id) { return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump() + "\n"; }

  // Runs the main queue until the client has `count` lines.
  static bool answered(testing::SocketClient& client, std::size_t count = 1) {
    return runMainUntil([&] {
      client.poll();
      return client.lines().size() >= count;
    }, testing::kPatience);
  }
};

// 250,000 "sub/.." (1.8 MB) in one path: refused with the system's reason, and the other client's
// ping answered too.
TEST_F(MCPServerJudgingTest, AnEndlessPathIsRefusedAndHoldsNoOtherClient) {
  dir.mkdir("home/sub");
  dir.write("home/plain.txt", "plain");
  std::string path = home.string();
  for (int i = 0; i < 250'000; ++i) path += "/sub/..";
  path += "/plain.txt";
  testing::DeafClient walker(socketPath);
  testing::SocketClient pinger(socketPath);
  ASSERT_TRUE(walker.fd >= 0 && pinger.isConnected());
  for (const char* tool : {"read_text", "list_panel", "change_directory"}) {
    SCOPED_TRACE(tool);
    // Sent as the socket takes it: the server reads the line on its own queues.
    walker.received.clear();
    walker.unsent = toolCall(1, tool, {{"path", path}});
    ASSERT_TRUE(runMainUntil([&] { return walker.flush(); }, testing::kPatience));
    pinger.send(ping(2));
    ASSERT_TRUE(answered(pinger, pinger.lines().size() + 1));
    ASSERT_TRUE(runMainUntil([&] {
      walker.drain();
      return walker.received.ends_with("\n");
    }, testing::kPatience));
    EXPECT_EQ(json::parse(pinger.lines().back())["result"], json::object());
    const json answer = json::parse(walker.received)["result"];
    EXPECT_TRUE(answer.value("isError", false)) << answer.dump().substr(0, 300);
    EXPECT_NE(answer["content"][0].value("text", "").find("File name too long"), std::string::npos);
  }
}

// A path through a file system that does not answer: the walk waits in the kernel, and meanwhile
// another client's ping, and another tool call, are answered; the held call answers once the file
// system does.
TEST_F(MCPServerJudgingTest, AWalkThatHangsHoldsNoOtherClient) {
  const fs::path backing = dir.mkdir("backing");
  dir.write("backing/held/file.txt", "reached");
  dir.write("home/plain.txt", "plain");
  testing::LockTestFileSystem mounted(testing::LockTestFileSystem::Locks::granted, backing, {"held"});
  if (!mounted.unavailable().empty()) GTEST_SKIP() << mounted.unavailable();
  ReleasedAtLast released(mounted);
  testing::SocketClient walker(socketPath), other(socketPath);
  ASSERT_TRUE(walker.isConnected() && other.isConnected());
  walker.send(toolCall(1, "read_text", {{"path", (mounted / "held/file.txt").string()}}));
  EXPECT_TRUE(runMainUntil([&] { return mounted.isHolding(); }, testing::kPatience));
  other.send(ping(2));
  EXPECT_TRUE(answered(other, 1));
  other.send(toolCall(3, "read_text", {{"path", "plain.txt"}}));
  EXPECT_TRUE(answered(other, 2));
  walker.poll();
  // Nothing answered the held call yet: the other client was not waiting behind it.
  EXPECT_TRUE(walker.lines().empty());
  released.now();
  ASSERT_TRUE(answered(walker, 1));
  EXPECT_EQ(json::parse(walker.lines()[0])["result"]["structuredContent"]["text"], "reached");
  ASSERT_EQ(other.lines().size(), 2u);
  EXPECT_EQ(json::parse(other.lines()[0])["result"], json::object());
  EXPECT_EQ(json::parse(other.lines()[1])["result"]["structuredContent"]["text"], "plain");
}

// The endless path begins in a file system that holds whoever looks into it until it is let go:
// the path is refused at once, before any name of it is walked, so the refusal comes while the
// file system still holds nobody, and so does the other client's ping.
TEST_F(MCPServerJudgingTest, AnEndlessPathIsRefusedBeforeAnyNameOfItIsWalked) {
  const fs::path backing = dir.mkdir("backing");
  dir.write("backing/held/file.txt", "reached");
  testing::LockTestFileSystem mounted(testing::LockTestFileSystem::Locks::granted, backing, {"held"});
  if (!mounted.unavailable().empty()) GTEST_SKIP() << mounted.unavailable();
  ReleasedAtLast released(mounted);
  std::string path = (mounted / "held").string();
  for (int i = 0; i < 250'000; ++i) path += "/sub/..";
  path += "/file.txt";
  testing::DeafClient walker(socketPath);
  testing::SocketClient pinger(socketPath);
  ASSERT_TRUE(walker.fd >= 0 && pinger.isConnected());
  walker.unsent = toolCall(1, "read_text", {{"path", path}});
  ASSERT_TRUE(runMainUntil([&] { return walker.flush(); }, testing::kPatience));
  pinger.send(ping(2));
  EXPECT_TRUE(answered(pinger));
  EXPECT_TRUE(runMainUntil([&] {
    walker.drain();
    return walker.received.ends_with("\n");
  }, testing::kPatience));
  // Answered with nothing of the file system looked at: it never held the walk.
  EXPECT_FALSE(mounted.isHolding());
  released.now();
  ASSERT_TRUE(walker.received.ends_with("\n"));
  const json answer = json::parse(walker.received)["result"];
  EXPECT_TRUE(answer.value("isError", false));
  EXPECT_NE(answer["content"][0].value("text", "").find("File name too long"), std::string::npos);
}

}  // namespace
}  // namespace sorvex
