#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "AgentToolFixture.h"

namespace sorvex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every path-taking tool, with each way of naming a place inside the hidden folder: only the
// frame's snapshot reaches the host, and the refusal names the resolved path.
class MCPServerHiddenFoldersTest : public testing::AgentToolFixture {
 protected:
  void SetUp() override {
    AgentToolFixture::SetUp();
    dir.write("home/Hidden/y", "secret");
    dir.mkdir("home/x");
    fs::create_directory_symlink(hiddenFolder, home / "door");
  }
};

struct Form {
  const char* label;
  std::string given;     // what the agent writes
  std::string resolved;  // what the refusal names (relative to home)
};

TEST_F(MCPServerHiddenFoldersTest, EveryPathArgumentInEveryForm) {
  const std::vector<Form> forms = {
      {"absolute", h("Hidden/y"), "Hidden/y"},
      {"relative", "Hidden/y", "Hidden/y"},
      {"tilde", "~/Hidden/y", "Hidden/y"},
      {"symlink", "door/y", "door/y"},
      {"dot-dot", "x/../Hidden/y", "Hidden/y"},
      {"new under linked parent", "door/new", "door/new"},
      {"nul", std::string("Hidden/y\0z", 10), ""},
  };
  struct Tool {
    const char* name;
    const char* key;
    std::function<json(const std::string&)> arguments;
  };
  auto with = [](const char* key, json extra = json::object()) {
    return [key, extra](const std::string& path) {
      json arguments = extra;
      arguments[key] = path;
      return arguments;
    };
  };
  auto list = [](const char* key, json extra = json::object()) {
    return [key, extra](const std::string& path) {
      json arguments = extra;
      arguments[key] = json::array({"plain.txt", path});
      return arguments;
    };
  };
  const std::vector<Tool> tools = {
      {"list_panel", "path", with("path")},
      {"change_directory", "path", with("path")},
      {"copy_files", "paths", list("paths")},
      {"copy_files", "destination", with("destination", {{"paths", "plain.txt"}})},
      {"move_files", "paths", list("paths")},
      {"move_files", "destination", with("destination", {{"paths", "plain.txt"}})},
      {"trash_files", "paths", list("paths")},
      {"rename_file", "path", with("path", {{"new_name", "z"}})},
      {"create_directory", "in", with("in", {{"name", "n"}})},
      {"create_directory", "name", with("name", {{"in", home.string()}})},
      {"pack_files", "paths", list("paths", {{"archive", "a.zip"}})},
      {"pack_files", "archive", with("archive", {{"paths", "plain.txt"}})},
      {"share_files", "paths", list("paths")},
      {"open_file", "path", with("path")},
      {"view_file", "path", with("path")},
      {"quick_view", "path", with("path")},
      {"read_text", "path", with("path")},
      {"search_files", "in", with("in")},
      {"run_shell", "cwd", with("cwd", {{"command", "true"}})},
  };
  for (const auto& tool : tools) {
    for (const auto& form : forms) {
      SCOPED_TRACE(std::string(tool.name) + " " + tool.key + " " + form.label);
      host->calls.clear();
      std::string expected;
      if (form.resolved.empty()) {
        expected = std::string("`") + tool.key + "` must not contain a NUL character.";
      } else if (std::string_view(tool.name) == "create_directory" && std::string_view(tool.key) == "in") {
        expected = hiddenText(h(form.resolved + "/n"));
      } else {
        expected = hiddenText(h(form.resolved));
      }
      EXPECT_EQ(failure(tool.name, tool.arguments(form.given)), expected);
      EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});
    }
  }
}

TEST_F(MCPServerHiddenFoldersTest, TheToolsThatLookElsewhere) {
  // set_cursor checks a path with "/" without resolving links, and quotes the agent's text.
  for (std::string given : {h("Hidden/y"), std::string("Hidden/y"), std::string("~/Hidden/y"),
                            std::string("x/../Hidden/y")}) {
    host->calls.clear();
    EXPECT_EQ(failure("set_cursor", {{"name", given}}), hiddenText(given));
    EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});
  }
  for (std::string given : {std::string("door/y"), std::string("door/new")}) {
    host->calls.clear();
    failure("set_cursor", {{"name", given}});  // the host lists no such entry
    EXPECT_EQ(host->calls.at(1), "setCursor active " + h(given));
  }
  EXPECT_EQ(failure("set_cursor", {{"name", std::string("a\0b", 3)}}), "`name` must not contain a NUL character.");

  // mark_files takes only what the panel lists, and the panel lists nothing hidden.
  for (std::string given : {h("Hidden/y"), std::string("Hidden/y"), std::string("~/Hidden/y"), std::string("door/y"),
                            std::string("x/../Hidden/y")}) {
    host->calls.clear();
    EXPECT_EQ(failure("mark_files", {{"paths", {given}}}),
              "Nothing in the left panel (" + home.string() + ") matches; only listed items can be marked.");
    EXPECT_EQ(host->calls, (std::vector<std::string>{"appState 0", "panelState active"}));
  }

  // search_files "both" with the other panel inside the hidden folder, directly or by a link.
  for (fs::path other : {hiddenFolder, home / "door"}) {
    host->right.cwd = other;
    host->calls.clear();
    EXPECT_EQ(failure("search_files", {{"scope", "both"}}), hiddenText(other.string()));
    EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});
  }
}

TEST_F(MCPServerHiddenFoldersTest, CreateDirectoryStaysInsideItsParent) {
  dir.mkdir("home/Public");
  for (std::string name : {std::string("../Hidden/y"), std::string("../x"), h("x/n"), std::string(".")}) {
    host->calls.clear();
    EXPECT_EQ(failure("create_directory", {{"name", name}, {"in", "~/Public"}}),
              "`name` must stay inside `in` (no \"..\").");
    EXPECT_EQ(host->calls, std::vector<std::string>{"appState 0"});
  }
}

// A link in a visible folder to a name in the hidden one: what each tool that shows a listed item's
// kind, size or date, or counts it, says of it is the same whatever the hidden folder holds there.
TEST_F(MCPServerHiddenFoldersTest, ALinkIntoTheHiddenFolderShowsNothingOfWhatItLeadsTo) {
  dir.write("home/L/plain.txt", "plain");
  fs::create_symlink(hiddenFolder / "guess", home / "L/ln");
  const std::vector<std::pair<std::string, json>> tools = {{"list_panel", {{"path", h("L")}}},
                                                           {"search_files", {{"in", h("L")}, {"mask", "*"}}},
                                                           {"change_directory", {{"path", h("L")}}},
                                                           {"mark_files", {{"mask", "*"}}},
                                                           {"get_state", json::object()},
                                                           {"list_panel", json::object()}};
  auto answers = [&] {
    std::vector<std::string> seen;
    for (const auto& [tool, arguments] : tools) {
      json answer = call(tool, arguments);
      json shown = answer.value("structuredContent", json());
      // How long a search took is its own.
      if (shown.is_object()) shown.erase("elapsed_ms");
      seen.push_back(tool + " " + shown.dump());
    }
    result("unmark_all");
    return seen;
  };
  const auto nothing = answers();
  for (const auto& [what, make] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"a folder", [&] { dir.mkdir("home/Hidden/guess/inner"); }},
           {"a file", [&] { dir.write("home/Hidden/guess", "a hidden file of some length"); }}}) {
    fs::remove_all(hiddenFolder / "guess");
    make();
    const auto now = answers();
    for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i], nothing[i]) << what;
  }
  // A link to a visible folder shows where it leads.
  fs::remove(home / "L/ln");
  fs::create_directory_symlink(home / "L", home / "L/up");
  for (const auto& [tool, arguments] : tools) {
    const json shown = result(tool, arguments);
    const json* panel = tool == "get_state" ? &shown["left"] : &shown;
    for (const auto& entry : panel->value(tool == "search_files" ? "matches" : "entries", json::array())) {
      if (entry["name"] == "up") {
        EXPECT_EQ(entry["type"], "directory") << tool << ": " << shown.dump();
      }
    }
  }
}

}  // namespace
}  // namespace sorvex
