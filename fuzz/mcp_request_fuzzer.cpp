// libFuzzer target: request lines as a client sends them, through the MCP server and its tools over
// the tests' host, with writing allowed (copy, move, rename, create, pack, trash) on a fixture made
// afresh for every input. The process runs in a mount namespace where only the fixture and
// libFuzzer's folders are writable, so no input can change another file. Every input is a batch of
// lines in one session (initialize first, when the input starts with it); each line must get
// exactly one answer or drop, every answer must be one JSON-RPC line (an array of them for a
// batch), and nothing of the hidden folder may come out.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "FuzzSandbox.h"
#include "SorvexCore/Agent/AgentActivityLog.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPSession.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/TestAgentHost.h"

using namespace sorvex;
using sorvex::fuzz::require;

namespace {

// What lies in the hidden folder: no answer may carry either unless the input did. The whole input
// counts, not the line: an entry one line makes under that name is rightly shown by the next.
constexpr const char* kHiddenBytes = "zq-hidden-bytes-7f3c";
constexpr std::string_view kHiddenName = "zq-hidden-name";

std::filesystem::path worldRoot() {
  return std::filesystem::temp_directory_path() / ("sorvex-fuzz-mcp-" + std::to_string(getpid()));
}

// A search or a shell that an input asks for is refused where it would run, whatever spelling of
// the request reached it: a search's time grows with what lies outside the fixture (a walk of
// "/"), and a command may do anything. So is a write of anything outside the fixture: a transfer
// from there (a copy of /root) takes time that grows the same way, and a file left there (a folder
// made beside the fixture, in TMPDIR, which libFuzzer needs writable) would outlive its input and
// change what the next one does. A path is judged as the write will reach it, through every link
// and "..". The server's own checks of all of them still run.
struct FuzzHost : testing::TestAgentHost {
  using TestAgentHost::TestAgentHost;
  void copyFiles(std::vector<std::string> paths, std::optional<std::string> to, JudgedPlaces judged,
                 Done completion) override {
    if (!insideFixture(paths) || !insideFixture({destination(to)})) return completion(refused());
    TestAgentHost::copyFiles(std::move(paths), std::move(to), std::move(judged), std::move(completion));
  }
  void moveFiles(std::vector<std::string> paths, std::optional<std::string> to, JudgedPlaces judged,
                 Done completion) override {
    if (!insideFixture(paths) || !insideFixture({destination(to)})) return completion(refused());
    TestAgentHost::moveFiles(std::move(paths), std::move(to), std::move(judged), std::move(completion));
  }
  void trashFiles(std::vector<std::string> paths, JudgedPlaces judged, Done completion) override {
    if (!insideFixture(paths)) return completion(refused());
    TestAgentHost::trashFiles(std::move(paths), std::move(judged), std::move(completion));
  }
  void renameFile(std::string path, std::string newName, JudgedPlaces judged,
                  Completion<std::string> completion) override {
    if (!insideFixture({path})) return completion(refused());
    TestAgentHost::renameFile(std::move(path), std::move(newName), std::move(judged), std::move(completion));
  }
  void packArchive(std::vector<std::string> paths, std::string archive, std::string format, JudgedPlaces judged,
                   Completion<std::string> completion) override {
    if (!insideFixture({archive})) return completion(refused());
    TestAgentHost::packArchive(std::move(paths), std::move(archive), std::move(format), std::move(judged),
                               std::move(completion));
  }
  void createDirectory(std::string name, std::string in, JudgedPlaces judged,
                       Completion<std::string> completion) override {
    if (!insideFixture({in})) return completion(refused());
    TestAgentHost::createDirectory(std::move(name), std::move(in), std::move(judged), std::move(completion));
  }
  void searchFiles(AgentSearchRequest, AgentFence, Completion<AgentSearchResult> completion) override {
    completion(std::unexpected(ScriptHostError("No search while fuzzing.")));
  }
  void runShell(std::string, std::string, JudgedPlaces, double, Completion<AgentShellResult> completion) override {
    completion(std::unexpected(ScriptHostError("No shell while fuzzing.")));
  }

 private:
  static std::unexpected<ScriptHostError> refused() {
    return std::unexpected(ScriptHostError("Only the fixture while fuzzing."));
  }
  // Where a transfer lands: the folder it names, else the other panel's, which an input may have
  // moved anywhere.
  std::string destination(const std::optional<std::string>& to) {
    return to ? *to : panelFor(ScriptPanelSide::other).cwd.string();
  }
  static bool insideFixture(const std::vector<std::string>& paths) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path fixture = fs::canonical(worldRoot(), error);
    if (error) return false;
    for (const auto& path : paths) {
      // A write makes every missing folder of its path, so what decides is the nearest one that is
      // there, as the write reaches it; a ".." among the missing ones would climb from a folder not
      // made yet, which no check now can follow.
      fs::path there(path);
      while (!fs::exists(fs::symlink_status(there, error))) {
        if (there.filename() == ".." || !there.has_relative_path()) return false;
        there = there.parent_path();
        if (there.empty()) there = ".";
      }
      const fs::path reached = fs::canonical(there, error);
      if (error) return false;
      if (std::mismatch(fixture.begin(), fixture.end(), reached.begin(), reached.end()).first != fixture.end()) return false;
    }
    return true;
  }
};

// The names in an open folder; the descriptor stays the caller's.
std::vector<std::string> namesIn(int folder) {
  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::dup(folder));
  if (listing == nullptr) return names;
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Removes everything in `root`, however deep. An input can make a chain of folders deeper than
// the open-file limit lets a walk hold (the library makes them one level at a time); such a chain
// is taken apart the same way: a folder's entries move up into `root`, then the folder goes, so no
// more than two folders are ever open.
void empty(const std::filesystem::path& root) {
  const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  require(top >= 0, "the fixture's root opens");
  for (std::uint64_t moved = 0;;) {
    const auto names = namesIn(top);
    if (names.empty()) break;
    for (const std::string& name : names) {
      if (::unlinkat(top, name.c_str(), 0) == 0) continue;
      const int folder = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      require(folder >= 0, "an entry of the fixture is a folder or goes");
      ::fchmod(folder, 0700);
      for (const std::string& inside : namesIn(folder)) {
        while (::renameat2(folder, inside.c_str(), top, (".up-" + std::to_string(++moved)).c_str(), RENAME_NOREPLACE) != 0) {
          require(errno == EEXIST, "an entry moves up");
        }
      }
      ::close(folder);
      require(::unlinkat(top, name.c_str(), AT_REMOVEDIR) == 0, "an emptied folder goes");
    }
  }
  ::close(top);
}

// Two panels over a small tree with a hidden folder, made anew for every input and removed when
// the run ends.
struct World {
  std::filesystem::path root = worldRoot();
  std::shared_ptr<testing::TestAgentHost> host;
  std::shared_ptr<AgentActivityLog> log = std::make_shared<AgentActivityLog>(8);
  std::unique_ptr<MCPServer> server;
  std::vector<AgentThemeInfo> themes;

  World() {
    reset();
    setenv("HOME", (root / "left").c_str(), 1);
    host = std::make_shared<FuzzHost>(root / "left", root / "right", root / "Trash");
    host->userConfirms = true;
    host->answer = std::nullopt;
    themes = host->themeList;
    server = std::make_unique<MCPServer>(host, log);
    auto policy = AgentPolicy(false, {(root / "left/Hidden").string()}, true);
    server->policyProvider = [policy] { return policy; };
  }
  void reset() {
    namespace fs = std::filesystem;
    // The host records every call, every file it was shown and every transfer it ran, for tests
    // that look back; kept over hundreds of thousands of inputs, those records outgrew the memory
    // limit.
    if (host) {
      host->calls.clear();
      host->seen.clear();
      host->notifications.clear();
      host->performedCommands.clear();
      host->transfers().clearCompleted();
      // Where an input left the panels (folder, cursor, marks, active side), the theme it chose
      // and what the activity log shows would otherwise decide what the next input reaches, and
      // no input would replay alone as it ran.
      host->left = testing::TestAgentHost::Panel{root / "left"};
      host->right = testing::TestAgentHost::Panel{root / "right"};
      host->activeSide = "left";
      host->themeList = themes;
      log->clear();
    }
    // All of it: an input may make entries beside the panels too ("../x"), and one whose name
    // carries the hidden bytes would be shown to a later input that never named them.
    fs::create_directories(root);
    empty(root);
    fs::create_directories(root / "left/Hidden");
    fs::create_directories(root / "left/docs");
    fs::create_directories(root / "right/sub");
    fs::create_directories(root / "Trash");
    for (auto [path, text] : {std::pair{"left/a.txt", "alpha\nneedle\n"}, {"left/docs/b.md", "# Beta\n"},
                              {"right/c.txt", "gamma\n"}, {"left/Hidden/zq-hidden-name.txt", kHiddenBytes}}) {
      FILE* file = std::fopen((root / path).c_str(), "w");
      require(file != nullptr, "the fixture is written");
      std::fputs(text, file);
      std::fclose(file);
    }
  }
  ~World() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  sorvex::fuzz::confineWrites(*argc, *argv, {worldRoot()});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  world.reset();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto session = std::make_shared<MCPSession>(1, "fuzz");
  std::size_t at = 0;
  for (int lines = 0; at < text.size() && lines < 16; ++lines) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    at = end + 1;

    std::atomic<int> answers = 0;
    world.server->handle(line, session, [&](std::optional<std::string> bytes) {
      // Answers come from workers too: wake the main loop now instead of at its next 10 ms look.
      DispatchQueue::main().async([] {});
      ++answers;
      if (!bytes) return;
      require(bytes->find('\n') == std::string::npos || bytes->find('\n') == bytes->size() - 1,
              "an answer is one line");
      auto answer = nlohmann::json::parse(*bytes, nullptr, false);
      require(!answer.is_discarded(), "an answer is JSON");
      // A batch is answered by an array of answers.
      auto isAnswer = [](const nlohmann::json& one) { return one.is_object() && one.value("jsonrpc", "") == "2.0"; };
      require(answer.is_array() ? !answer.empty() && std::all_of(answer.begin(), answer.end(), isAnswer)
                                : isAnswer(answer),
              "an answer is JSON-RPC");
      for (std::string_view secret : {std::string_view(kHiddenBytes), kHiddenName}) {
        require(bytes->find(secret) == std::string::npos || text.find(secret) != std::string_view::npos,
                "nothing of the hidden folder comes out");
      }
    });
    require(runMainUntil([&] { return answers > 0; }, 5), "every line is answered or dropped in time");
    require(answers == 1, "one answer per line");
  }
  // Work an answer left behind (a transfer's end, a main-queue step) runs now, not in the next
  // input.
  bool drained = false;
  DispatchQueue::main().async([&] { drained = true; });
  require(runMainUntil([&] { return drained && world.host->transfers().activeOperations().empty(); }, 5),
          "what an input started ends with it");
  return 0;
}
