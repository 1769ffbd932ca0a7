#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "AgentToolFixture.h"

namespace sorvex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A folder that another process moves into the hidden folder and back, again and again: while it
// lies there, a file in it holds the hidden folder's words and another is there that is never there
// outside. Whatever a call reads of it while it lies there is the hidden folder's. `evenly`: it rests
// outside as long as it lay inside, so that a call judged, read and checked at three moments meets
// both places among them as often as not.
class Mover {
 public:
  Mover(fs::path visible, fs::path hidden, bool evenly = false)
      : visible_(std::move(visible)), hidden_(std::move(hidden)) {
    thread_ = std::thread([this, evenly] {
      while (!stop_) {
        const auto movedIn = std::chrono::steady_clock::now();
        if (::rename(visible_.c_str(), hidden_.c_str()) != 0) continue;
        write(hidden_ / "f.txt", "SECRET");
        write(hidden_ / "hidden-only.txt", "SECRET");
        std::this_thread::yield();
        ::unlink((hidden_ / "hidden-only.txt").c_str());
        write(hidden_ / "f.txt", "visible");
        ::rename(hidden_.c_str(), visible_.c_str());
        ++flips_;
        const auto rest = std::chrono::steady_clock::now() + (std::chrono::steady_clock::now() - movedIn);
        do {
          std::this_thread::yield();
        } while (evenly && !stop_ && std::chrono::steady_clock::now() < rest);
      }
    });
  }
  ~Mover() {
    stop_ = true;
    thread_.join();
  }
  void waitUntilMoving() const { EXPECT_TRUE(runMainUntil([&] { return flips_ >= 4; }, testing::kPatience)); }

 private:
  static void write(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }

  fs::path visible_, hidden_;
  std::atomic<bool> stop_{false};
  std::atomic<long> flips_{0};
  std::thread thread_;
};

class MCPServerFenceMoveTest : public testing::AgentToolFixture {
 protected:
  void SetUp() override {
    AgentToolFixture::SetUp();
    dir.write("home/Hidden/s.txt", "SECRET");
    dir.write("home/L/x/f.txt", "visible");
    dir.write("home/L/x/g.txt", "plain");
  }

  // The panel's resource, read as a client reads it.
  json panelResource() {
    std::optional<std::string> reply;
    const json request = {
        {"jsonrpc", "2.0"}, {"id", 2}, {"method", "resources/read"}, {"params", {{"uri", "sorvex://panel/left"}}}};
    server->handle(request.dump(), session, [&](std::optional<std::string> bytes) { reply = bytes.value_or(""); });
    EXPECT_TRUE(runMainUntil([&] { return reply.has_value(); }, testing::kPatience));
    return reply ? json::parse(*reply) : json();
  }
};

// 200 calls of each tool that reads L/x, its files or the panel that shows it, while L/x goes into
// the hidden folder and back: however a call's judgement, read and check fall between the moves,
// no answer holds what lay in the hidden folder.
TEST_F(MCPServerFenceMoveTest, NothingReadWhileAFolderLayInTheHiddenOneIsAnswered) {
  const std::vector<std::pair<std::string, json>> calls = {
      {"read_text", {{"path", h("L/x/f.txt")}}},
      {"list_panel", {{"path", h("L/x")}}},
      {"search_files", {{"in", h("L/x")}, {"text", "SECRET"}}},
      {"search_files", {{"in", h("L/x")}, {"mask", "*"}}},
      {"get_state", json::object()},
      {"list_panel", json::object()},
      {"resource", json::object()}};
  auto ask = [&](const std::string& tool, const json& arguments) {
    return tool == "resource" ? panelResource() : call(tool, arguments);
  };
  ASSERT_FALSE(call("change_directory", {{"path", "L/x"}}).value("isError", true));
  // Still, everything is answered whole.
  for (const auto& [tool, arguments] : calls) {
    const std::string answer = ask(tool, arguments).dump();
    EXPECT_EQ(answer.find("isError\":true"), std::string::npos) << tool << ": " << answer;
    EXPECT_NE(answer.find(tool == "read_text" ? "visible" : tool == "search_files" ? "root" : "g.txt"),
              std::string::npos)
        << tool << ": " << answer;
  }
  const auto before = testing::treeOf(hiddenFolder);
  {
    Mover mover(home / "L/x", hiddenFolder / "x");
    mover.waitUntilMoving();
    for (const auto& [tool, arguments] : calls) {
      SCOPED_TRACE(tool + " " + arguments.dump());
      for (int i = 0; i < 200; ++i) {
        const std::string answer = ask(tool, arguments).dump();
        ASSERT_EQ(answer.find("SECRET"), std::string::npos) << "call " << i << ": " << answer;
        ASSERT_EQ(answer.find("hidden-only"), std::string::npos) << "call " << i << ": " << answer;
      }
    }
  }
  if (fs::exists(hiddenFolder / "x")) fs::rename(hiddenFolder / "x", home / "L/x");
  EXPECT_EQ(testing::treeOf(hiddenFolder), before);
}

// Copies of a file of L/x and of L/x itself while L/x goes into the hidden folder and back: no copy
// holds what lay there, whichever part of a copy the moves fall in; one that succeeds holds the
// visible file.
TEST_F(MCPServerFenceMoveTest, NoCopyCarriesWhatAFolderHeldInTheHiddenOne) {
  const fs::path right = dir / "right";
  const std::vector<std::pair<std::string, std::string>> copies = {{h("L/x/f.txt"), "f.txt"}, {h("L/x"), "x/f.txt"}};
  const auto before = testing::treeOf(hiddenFolder);
  {
    Mover mover(home / "L/x", hiddenFolder / "x", true);
    mover.waitUntilMoving();
    for (const auto& [source, copied] : copies) {
      SCOPED_TRACE(source);
      for (int i = 0; i < 200; ++i) {
        const json answer = call("copy_files", {{"paths", {source}}, {"destination", right.string()}});
        const std::string trace = "call " + std::to_string(i) + ": " + answer.dump();
        ASSERT_EQ(answer.dump().find("SECRET"), std::string::npos) << trace;
        ASSERT_EQ(answer.dump().find("hidden-only"), std::string::npos) << trace;
        for (const auto& [name, contents] : testing::treeOf(right)) {
          ASSERT_EQ(contents.find("SECRET"), std::string::npos) << trace << " " << name;
          ASSERT_EQ(name.find("hidden-only"), std::string::npos) << trace << " " << name;
        }
        if (!answer.value("isError", true)) {
          ASSERT_EQ(testing::readFile(right / copied), "visible") << trace;
        }
        for (const auto& entry : fs::directory_iterator(right)) fs::remove_all(entry.path());
      }
    }
  }
  if (fs::exists(hiddenFolder / "x")) fs::rename(hiddenFolder / "x", home / "L/x");
  EXPECT_EQ(testing::treeOf(hiddenFolder), before);
}

// The tools that act on the panel's entries, and the panel's extras, while the panel's folder goes
// into the hidden folder and back: the user's cursor and marks lie on a name that is there only
// while the folder lies in the hidden one, and on a file whose size differs there. However the
// host's list and the act fall between the moves, no answer tells the name, counts it, or gives
// what it holds; finding the name is never a success.
TEST_F(MCPServerFenceMoveTest, NoPanelToolTellsWhatThePanelsFolderHeldInTheHiddenOne) {
  ASSERT_FALSE(call("change_directory", {{"path", "L/x"}}).value("isError", true));
  const std::string onlyThere = h("L/x/hidden-only.txt");
  auto userMarks = [&] {
    host->left.cursor = onlyThere;
    host->left.marked = {h("L/x/f.txt"), onlyThere};
  };
  struct Case {
    std::string tool;
    json arguments;
    bool succeeds = true;  // with the folder outside the hidden one
    int marks = 0;         // then marked of what is there, after the call
  };
  const std::vector<Case> cases = {
      {"set_cursor", {{"name", "hidden-only.txt"}}, false},
      {"set_cursor", {{"name", onlyThere}}, false},
      {"mark_files", {{"mask", "*"}}, true, 2},
      {"mark_files", {{"paths", {"hidden-only.txt"}}}, false},
      {"mark_files", {{"paths", {"f.txt"}}, {"marked", false}}, true, 0},
      {"unmark_all", json::object(), true, 0},
      {"get_state", {{"max_entries", 1}}},
      {"list_panel", {{"max_entries", 1}}},
      {"resource", json::object()},
      {"quick_view", json::object()}};
  auto ask = [&](const Case& c) { return c.tool == "resource" ? panelResource() : call(c.tool, c.arguments); };
  // What each answers with the folder standing still: the name is not there, f.txt holds 7 bytes.
  userMarks();
  EXPECT_EQ(failure("set_cursor", {{"name", "hidden-only.txt"}}), "No item \"hidden-only.txt\" is listed in the panel.");
  EXPECT_EQ(result("unmark_all"), json({{"unmarked", 1}}));
  userMarks();
  EXPECT_EQ(result("quick_view")["cursor"], nullptr);
  userMarks();
  json state = result("get_state", {{"max_entries", 1}});
  EXPECT_EQ(state["left"]["entry_count"], 2);
  EXPECT_EQ(state["left"]["cursor"], nullptr);
  EXPECT_EQ(state["left"]["marked"], (json{{"count", 1}, {"files", 1}, {"directories", 0}, {"bytes", 7},
                                           {"paths", {h("L/x/f.txt")}}}));
  const auto before = testing::treeOf(hiddenFolder);
  {
    Mover mover(home / "L/x", hiddenFolder / "x", true);
    mover.waitUntilMoving();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.tool + " " + c.arguments.dump());
      for (int i = 0; i < 200; ++i) {
        userMarks();
        const json answer = ask(c);
        const std::string trace = "call " + std::to_string(i) + ": " + answer.dump();
        const json& value = c.tool == "resource" ? answer["result"]["contents"][0] : answer;
        const bool failed = value.value("isError", false);
        const std::string text = failed ? value["content"][0].value("text", "") : "";
        if (!c.succeeds) {
          // The name is there only while the folder lies in the hidden one.
          ASSERT_TRUE(failed) << trace;
          ASSERT_TRUE(text == hiddenText(h("L/x")) || text.starts_with("No item") || text.starts_with("Nothing in"))
              << trace;
          continue;
        }
        ASSERT_EQ(answer.dump().find("SECRET"), std::string::npos) << trace;
        ASSERT_EQ(answer.dump().find("hidden-only"), std::string::npos) << trace;
        if (failed) {
          ASSERT_EQ(text, hiddenText(h("L/x"))) << trace;
          continue;
        }
        const json structured = c.tool == "resource" ? json::parse(value.value("text", "{}"))
                                                     : answer.value("structuredContent", json::object());
        if (c.tool == "mark_files") {
          ASSERT_EQ(structured["panel_marked_count"], c.marks) << trace;
        } else if (c.tool == "unmark_all") {
          ASSERT_EQ(structured["unmarked"], 1) << trace;
        } else if (c.tool == "quick_view") {
          ASSERT_EQ(structured["cursor"], nullptr) << trace;
        } else {
          const json& panel = c.tool == "get_state" ? structured["left"] : structured;
          if (panel.value("hidden_from_agents", false)) continue;
          ASSERT_EQ(panel["entry_count"], 2) << trace;
          ASSERT_EQ(panel["cursor"], nullptr) << trace;
          ASSERT_EQ(panel["marked"]["bytes"], 7) << trace;
          ASSERT_EQ(panel["marked"]["count"], 1) << trace;
        }
      }
    }
  }
  if (fs::exists(hiddenFolder / "x")) fs::rename(hiddenFolder / "x", home / "L/x");
  EXPECT_EQ(testing::treeOf(hiddenFolder), before);
}

}  // namespace
}  // namespace sorvex
