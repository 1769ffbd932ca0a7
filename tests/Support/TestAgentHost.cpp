#include "TestAgentHost.h"

#include <algorithm>
#include <fstream>

namespace sorvex::testing {

namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const auto& item : items) text += (text.size() > 1 ? ", " : "") + item;
  return text + "]";
}

std::unexpected<ScriptHostError> failure(std::string message) { return std::unexpected(ScriptHostError(std::move(message))); }

}  // namespace

TestAgentHost::TestAgentHost(fs::path left, fs::path right, fs::path trash) : trash(std::move(trash)) {
  this->left.cwd = std::move(left);
  this->right.cwd = std::move(right);
}

TestAgentHost::Panel& TestAgentHost::panelFor(ScriptPanelSide side) {
  bool rightActive = activeSide == "right";
  switch (side) {
    case ScriptPanelSide::left: return left;
    case ScriptPanelSide::right: return right;
    case ScriptPanelSide::other: return rightActive ? left : right;
    case ScriptPanelSide::active: break;
  }
  return rightActive ? right : left;
}

std::vector<ScriptEntry> TestAgentHost::list(const Panel& panel) const {
  std::vector<ScriptEntry> entries;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(panel.cwd, error)) {
    std::string name = item.path().filename().string();
    if (!panel.showHidden && name.starts_with('.')) continue;
    bool isDirectory = item.is_directory(error);
    std::string ext = isDirectory ? "" : item.path().extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::optional<std::int64_t> size;
    if (!isDirectory) size = static_cast<std::int64_t>(item.file_size(error));
    entries.emplace_back(item.path().string(), name, isDirectory, panel.marked.contains(item.path().string()),
                         isDirectory ? "directory" : "other", ext, size);
  }
  std::sort(entries.begin(), entries.end(), [](const ScriptEntry& a, const ScriptEntry& b) {
    if (a.isDirectory != b.isDirectory) return a.isDirectory;
    return a.name < b.name;
  });
  return entries;
}

AgentPanelSnapshot TestAgentHost::snapshot(const Panel& panel, std::string side, std::int64_t maxEntries) const {
  std::vector<ScriptEntry> entries = list(panel);
  auto total = static_cast<std::int64_t>(entries.size());
  AgentMarkedSummary marked;
  for (const auto& entry : entries) {
    if (!entry.isMarked) continue;
    ++(entry.isDirectory ? marked.directories : marked.files);
    marked.bytes += entry.size.value_or(0);
    marked.paths.push_back(entry.path);
  }
  bool truncated = total > std::max<std::int64_t>(maxEntries, 0);
  entries.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(maxEntries, 0, total)));
  bool isActive = (side == "right") == (activeSide == "right");
  return AgentPanelSnapshot(std::move(side), panel.cwd.string(), std::nullopt, isActive, panel.isVirtual, "name", true,
                            std::nullopt, panel.showHidden, {}, panel.cursor, std::move(entries), total, truncated,
                            std::move(marked), false, std::nullopt, "detailed", 64);
}

void TestAgentHost::panelState(ScriptPanelSide side, Completion<ScriptPanelState> completion) {
  calls.push_back("panelState " + std::string(rawValue(side)));
  const Panel& panel = panelFor(side);
  std::optional<std::string> cursor;
  if (panel.cursor) cursor = fs::path(*panel.cursor).filename().string();
  completion(ScriptPanelState{&panel == &right ? "right" : "left", panel.cwd.string(), list(panel), cursor});
}

void TestAgentHost::changeDirectory(ScriptPanelSide side, std::string path, Done completion) {
  calls.push_back("changeDirectory " + std::string(rawValue(side)) + " " + path);
  std::error_code error;
  fs::path target(path);
  if (fs::is_regular_file(target, error)) {
    panelFor(side).cwd = target.parent_path();
    panelFor(side).cursor = path;
    return completion({});
  }
  if (!fs::is_directory(target, error)) return completion(failure("No such folder: " + path));
  panelFor(side).cwd = target;
  panelFor(side).cursor.reset();
  completion({});
}

void TestAgentHost::mark(ScriptPanelSide side, std::vector<std::string> paths, bool flag, Done completion) {
  calls.push_back("mark " + std::string(rawValue(side)) + " " + joined(paths) + (flag ? " true" : " false"));
  Panel& panel = panelFor(side);
  for (const auto& entry : list(panel)) {
    if (std::find(paths.begin(), paths.end(), entry.path) == paths.end()) continue;
    if (flag) {
      panel.marked.insert(entry.path);
    } else {
      panel.marked.erase(entry.path);
    }
  }
  completion({});
}

void TestAgentHost::refreshPanel(ScriptPanelSide side, Done completion) {
  calls.push_back("refreshPanel " + std::string(rawValue(side)));
  completion({});
}

void TestAgentHost::transfer(const char* method, std::vector<std::string> paths, std::optional<std::string> to,
                             bool removeSource, Done completion) {
  calls.push_back(std::string(method) + " " + joined(paths) + " " + to.value_or("(other panel)"));
  if (!userConfirms) return completion(failure("The user cancelled."));
  fs::path target = to ? fs::path(*to) : panelFor(ScriptPanelSide::other).cwd;
  std::error_code error;
  fs::create_directories(target, error);
  for (const auto& path : paths) {
    fs::path destination = target / fs::path(path).filename();
    if (removeSource) {
      fs::rename(path, destination, error);
    } else {
      fs::copy(path, destination, fs::copy_options::recursive, error);
    }
    if (error) return completion(failure(error.message() + ": " + path));
  }
  completion({});
}

void TestAgentHost::copyFiles(std::vector<std::string> paths, std::optional<std::string> to, Done completion) {
  transfer("copyFiles", std::move(paths), std::move(to), false, std::move(completion));
}

void TestAgentHost::moveFiles(std::vector<std::string> paths, std::optional<std::string> to, Done completion) {
  transfer("moveFiles", std::move(paths), std::move(to), true, std::move(completion));
}

void TestAgentHost::trashFiles(std::vector<std::string> paths, Done completion) {
  calls.push_back("trashFiles " + joined(paths));
  if (!userConfirms) return completion(failure("The user declined to move the items to the Trash."));
  std::error_code error;
  fs::create_directories(trash, error);
  for (const auto& path : paths) {
    fs::rename(path, trash / fs::path(path).filename(), error);
    if (error) return completion(failure(error.message() + ": " + path));
  }
  completion({});
}

void TestAgentHost::renameFile(std::string path, std::string newName, Completion<std::string> completion) {
  calls.push_back("renameFile " + path + " " + newName);
  fs::path target = fs::path(path).parent_path() / newName;
  std::error_code error;
  if (newName.empty() || newName.find('/') != std::string::npos) return completion(failure("Not a file name: " + newName));
  if (fs::exists(fs::symlink_status(target, error))) return completion(failure("\"" + newName + "\" already exists."));
  fs::rename(path, target, error);
  if (error) return completion(failure(error.message() + ": " + path));
  completion(target.string());
}

void TestAgentHost::openFile(std::string path, Done completion) {
  calls.push_back("openFile " + path);
  completion({});
}

void TestAgentHost::viewFile(std::string path, Done completion) {
  calls.push_back("viewFile " + path);
  completion({});
}

void TestAgentHost::packArchive(std::vector<std::string> paths, std::string archive, std::string format,
                                Completion<std::string> completion) {
  calls.push_back("packArchive " + joined(paths) + " " + archive + " " + format);
  if (!userConfirms) return completion(failure("The user cancelled."));
  std::string path = archive.ends_with("." + format) ? archive : archive + "." + format;
  std::ofstream(path) << joined(paths);  // a record of what was packed, not a real archive
  completion(path);
}

void TestAgentHost::share(std::vector<std::string> paths, Done completion) {
  calls.push_back("share " + joined(paths));
  completion({});
}

void TestAgentHost::ask(std::string prompt, std::string defaultValue, Completion<std::optional<std::string>> completion) {
  calls.push_back("ask " + prompt + " " + defaultValue);
  completion(answer);
}

void TestAgentHost::notify(std::string text, Done completion) {
  calls.push_back("notify " + text);
  notifications.push_back(std::move(text));
  completion({});
}

void TestAgentHost::setCursor(ScriptPanelSide side, std::string name, Done completion) {
  calls.push_back("setCursor " + std::string(rawValue(side)) + " " + name);
  Panel& panel = panelFor(side);
  for (const auto& entry : list(panel)) {
    if (entry.name == name || entry.path == name) {
      panel.cursor = entry.path;
      return completion({});
    }
  }
  completion(failure("No item \"" + name + "\" is listed in the panel."));
}

std::vector<AgentCommandInfo> TestAgentHost::commands() {
  calls.push_back("commands");
  return commandList;
}

bool TestAgentHost::runCommand(const std::string& id) {
  calls.push_back("runCommand " + id);
  auto found = std::find_if(commandList.begin(), commandList.end(), [&](const auto& c) { return c.id == id; });
  if (found == commandList.end() || !found->isAvailable) return false;
  performedCommands.push_back(id);
  return true;
}

AgentAppState TestAgentHost::appState(std::int64_t maxEntries) {
  calls.push_back("appState " + std::to_string(maxEntries));
  return AgentAppState{activeSide, snapshot(left, "left", maxEntries), snapshot(right, "right", maxEntries), {},
                       "Test Theme"};
}

std::optional<std::string> TestAgentHost::screenshot() {
  calls.push_back("screenshot");
  return screenshotPNG;
}

void TestAgentHost::quickView(std::optional<std::string> path, Done completion) {
  calls.push_back("quickView " + path.value_or("(cursor)"));
  completion({});
}

bool TestAgentHost::openHelp(std::optional<std::string> topic) {
  calls.push_back("openHelp " + topic.value_or("(start)"));
  return helpAvailable;
}

std::vector<AgentThemeInfo> TestAgentHost::themes() {
  calls.push_back("themes");
  return themeList;
}

bool TestAgentHost::setTheme(const std::string& name) {
  calls.push_back("setTheme " + name);
  bool found = false;
  for (auto& theme : themeList) {
    theme.isActive = theme.name == name;
    found = found || theme.isActive;
  }
  return found;
}

void TestAgentHost::createDirectory(std::string name, std::string in, Completion<std::string> completion) {
  calls.push_back("createDirectory " + name + " " + in);
  fs::path target = fs::path(in) / name;
  std::error_code error;
  if (fs::exists(target, error)) return completion(failure("\"" + name + "\" already exists."));
  fs::create_directories(target, error);
  if (error) return completion(failure(error.message() + ": " + target.string()));
  completion(target.string());
}

}  // namespace sorvex::testing
