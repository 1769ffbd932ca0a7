/*
 * Sends script requests through the dispatcher to a test host that records its calls, then
 * compares the recorded call, the reply and the error text. The run helper makes one request,
 * waits on the main queue for the answer if the method is known, and returns what came back. Tests
 * steer the simulated user through host.answer and host.userConfirms, which have to be set before
 * the request is made.
 */
#include <gtest/gtest.h>

#include "SorvexCore/Scripting/ScriptHostDispatcher.h"
#include "Support/TempDir.h"
#include "Support/MainQueue.h"
#include "Support/TestAgentHost.h"

namespace sorvex {
namespace {

using nlohmann::json;
using testing::TestAgentHost;

// Here known is what dispatch returned, while the completion fills reply or error. The counter
// tells a single answer from none or two.
struct Dispatched {
  bool known = false;
  int replies = 0;
  std::optional<json> reply;
  std::optional<std::string> error;
};

// The file operations of the host complete on the main queue once done.
Dispatched run(TestAgentHost& host, std::string_view method, const json& params) {
  // The completion captures this local by reference, so answers have to arrive before the function
  // returns; the wait and the drain below see to that.
  Dispatched out;
  out.known = ScriptHostDispatcher::dispatch(method, params, host, [&](std::expected<json, ScriptHostError> result) {
    ++out.replies;
    if (result) {
      out.reply = *result;
    } else {
      out.error = result.error().message;
    }
  });
  // An unknown method is not waited for: no answer is due, and the wait would use up all of
  // kPatience.
  if (out.known) {
    EXPECT_TRUE(runMainUntil([&] { return out.replies > 0; }, testing::kPatience)) << method;
  }
  // Lets work still queued on the main queue run, so that a second answer is counted in replies.
  testing::drainMain();
  return out;
}

class ScriptHostDispatcherTest : public ::testing::Test {
 protected:
  // Declared before host because host is built from its folders; members are initialised in this
  // order and destroyed in reverse.
  testing::TempDir dir;
  TestAgentHost host{dir.mkdir("L"), dir.mkdir("R"), dir / "Trash"};
};

TEST_F(ScriptHostDispatcherTest, EdgeCases) {
  // The length is given because the constructor would otherwise stop at the NUL and yield just
  // "a".
  const std::string nul("a\0b", 3);
  host.answer = std::nullopt;  // the user cancels every question
  struct Case {
    std::string method;
    json params;
    std::string call;  // the host call it makes, "" for none
    std::optional<json> reply;
    std::optional<std::string> error = std::nullopt;
  };
  const json ok = {{"ok", true}};
  const std::string L = (dir / "L").string();
  // Values of the wrong type fall back instead of failing: "Left", the number 2 and params that
  // are no object all mean the active panel, and the flag "no" counts as true. One entry that is
  // not a string empties the whole path list, so {"a", 1} marks []. A NUL is different: the
  // request is refused with the parameter's name and the host gets no call.
  const Case cases[] = {
      {"panel.refresh", {{"side", "Left"}}, "refreshPanel active", ok},
      {"panel.refresh", {{"side", 2}}, "refreshPanel active", ok},
      {"panel.refresh", {{"side", "right"}}, "refreshPanel right", ok},
      {"panel.refresh", "not an object", "refreshPanel active", ok},
      {"panel.mark", {{"paths", {"x"}}}, "mark active [x] true", ok},
      {"panel.mark", {{"paths", {"x"}}, {"flag", false}}, "mark active [x] false", ok},
      {"panel.mark", {{"paths", {"x"}}, {"flag", "no"}}, "mark active [x] true", ok},
      {"panel.mark", {{"paths", {"a", 1}}}, "mark active [] true", ok},
      {"files.copy", {{"paths", {"/nowhere/a"}}}, "copyFiles [/nowhere/a] (other panel)", std::nullopt,
       "No such file or directory: /nowhere/a"},
      {"files.copy", {{"paths", json::array()}, {"to", ""}}, "copyFiles [] ", ok},
      {"files.move", {{"paths", json::array()}, {"to", L + "/t"}}, "moveFiles [] " + L + "/t", ok},
      {"archive.pack", {{"paths", json::array()}, {"archive", L + "/a"}}, "archivePack",
       json{{"path", L + "/a.zip"}}},
      {"ui.ask", {{"prompt", "Name?"}, {"default", "x"}}, "ask Name? x", json{{"value", nullptr}}},
      {"ui.notify", {{"text", "hi"}}, "notify hi", ok},
      {"ui.notify", json::object(), "notify ", ok},
      {"files.open", {{"path", "/x"}}, "openFile /x", ok},
      {"files.view", json::object(), "viewFile ", ok},
      {"share", {{"paths", {"/x"}}}, "share [/x]", ok},
      {"files.rename", {{"path", nul}, {"new_name", "b"}}, "", std::nullopt, "`path` must not contain a NUL character."},
      {"files.rename", {{"path", "/x"}, {"new_name", nul}}, "", std::nullopt,
       "`new_name` must not contain a NUL character."},
      {"files.copy", {{"paths", {"/x", nul}}}, "", std::nullopt, "`paths` must not contain a NUL character."},
      {"files.move", {{"paths", {"/x"}}, {"to", nul}}, "", std::nullopt, "`to` must not contain a NUL character."},
      {"panel.cd", {{"path", nul}}, "", std::nullopt, "`path` must not contain a NUL character."},
      {"archive.pack", {{"paths", {"/x"}}, {"archive", nul}}, "", std::nullopt,
       "`archive` must not contain a NUL character."},
      {"files.trash", {{"paths", {nul}}}, "", std::nullopt, "`paths` must not contain a NUL character."},
  };
  for (const auto& c : cases) {
    // The rows share one host, so the record is emptied to leave just this row's call.
    host.calls.clear();
    Dispatched out = run(host, c.method, c.params);
    SCOPED_TRACE(c.method + " " + c.params.dump());
    EXPECT_TRUE(out.known);
    EXPECT_EQ(out.replies, 1);
    // A nullopt in the row has to match as well, so an error row also checks that no reply came.
    EXPECT_EQ(out.reply, c.reply);
    EXPECT_EQ(out.error, c.error);
    if (c.call.empty()) {
      EXPECT_TRUE(host.calls.empty());
    } else if (c.call == "archivePack") {
      ASSERT_EQ(host.calls.size(), 1u);
      // The host is given the path without an extension and the format zip; the reply in the table
      // carries the finished path, a.zip.
      EXPECT_EQ(host.calls[0], "packArchive [] " + L + "/a zip");
    } else {
      EXPECT_EQ(host.calls, std::vector<std::string>{c.call});
    }
  }
}

TEST_F(ScriptHostDispatcherTest, UnknownMethodCallsNothing) {
  // Names are compared exactly: capitals or a trailing space turn panel.state into an unknown
  // method.
  for (const char* method : {"files.delete", "PANEL.STATE", "panel.state ", ""}) {
    Dispatched out = run(host, method, json::object());
    EXPECT_FALSE(out.known) << method;
    EXPECT_EQ(out.replies, 0);
  }
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(ScriptHostDispatcher::methods.size(), 14u);
  EXPECT_EQ(ScriptHostDispatcher::methods.front(), "panel.state");
  EXPECT_EQ(ScriptHostDispatcher::methods.back(), "ui.notify");
}

TEST_F(ScriptHostDispatcherTest, RepliesCarryTheHostResults) {
  dir.write("L/a.txt", "abc");
  dir.mkdir("L/sub");
  Dispatched state = run(host, "panel.state", {{"side", "left"}});
  ASSERT_TRUE(state.reply);
  EXPECT_EQ((*state.reply)["cwd"], (dir / "L").string());
  EXPECT_EQ((*state.reply)["cursor"], nullptr);
  ASSERT_EQ((*state.reply)["entries"].size(), 2u);
  // The folder comes before the file although a.txt sorts ahead of sub by name.
  EXPECT_EQ((*state.reply)["entries"][0]["name"], "sub");
  EXPECT_EQ((*state.reply)["entries"][0]["size"], nullptr);
  EXPECT_EQ((*state.reply)["entries"][1]["size"], 3);

  // The steps build on each other: a.txt becomes b.txt here, and the later rename and trash
  // requests name b.txt.
  Dispatched renamed = run(host, "files.rename", {{"path", (dir / "L/a.txt").string()}, {"new_name", "b.txt"}});
  EXPECT_EQ(renamed.reply, (json{{"path", (dir / "L/b.txt").string()}}));
  EXPECT_TRUE(std::filesystem::exists(dir / "L/b.txt"));
  Dispatched taken = run(host, "files.rename", {{"path", (dir / "L/b.txt").string()}, {"new_name", "sub"}});
  EXPECT_EQ(taken.error, "\"sub\" already exists.");

  host.answer = "Bob";
  EXPECT_EQ(run(host, "ui.ask", json::object()).reply, (json{{"value", "Bob"}}));
  host.userConfirms = false;
  EXPECT_EQ(run(host, "files.trash", {{"paths", {(dir / "L/b.txt").string()}}}).error,
            "The user declined to move the items to the Trash.");
  EXPECT_TRUE(std::filesystem::exists(dir / "L/b.txt"));
}

}  // namespace
}  // namespace sorvex
