/*
 * Stands in for the application in agent tests: two panels over real folders, with the calls made
 * on the host logged in `calls` for a test to check. Listings are read from disk when asked for,
 * so panels keep just their folder, cursor, marks and settings. Copies, moves, renames, new
 * folders and trashing go through run to a real operation queue, and their completions come when
 * the operation ends; the other methods complete before they return. Actions that would show or
 * hand over a file record its contents in `seen` instead. Fields such as userConfirms, answer and
 * commandList set what the user or application would reply.
 */
#include "TestAgentHost.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "SorvexCore/Agent/AgentPanelViews.h"
#include "SorvexCore/Platform/DescriptorFacts.h"
#include "SorvexCore/Platform/OwnedFD.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/StatxSupport.h"
#include "SorvexCore/Platform/SystemError.h"

namespace sorvex::testing {

namespace fs = std::filesystem;

namespace {

// Gives "[/a, /b]" for two paths and "[]" for none; the text is longer than its opening bracket
// once an item has been added.
std::string joined(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const auto& item : items) text += (text.size() > 1 ? ", " : "") + item;
  return text + "]";
}

// The unexpected value converts to whatever result type a completion takes, so one helper serves
// those with and without a value.
std::unexpected<ScriptHostError> failure(std::string message) { return std::unexpected(ScriptHostError(std::move(message))); }

}  // namespace

// The parameters hide the members of the same names, hence `this->`. No folder is opened here, so
// list goes by path until changeDirectory has run.
TestAgentHost::TestAgentHost(fs::path left, fs::path right, fs::path trash) : trash(std::move(trash)) {
  this->left.cwd = std::move(left);
  this->right.cwd = std::move(right);
}

// Turns a relative side into a panel. With activeSide "right", `other` is the left panel and
// `active` the right one; a value other than "right" counts as left.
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

// Owns its descriptor. Panels hold it through a shared pointer, so it is closed when the last
// holder lets go.
TestAgentHost::OpenedFolder::~OpenedFolder() { ::close(fd); }

// Returns the start of a regular file, or an empty string if it cannot be opened under the judged
// places or is something else. O_NONBLOCK keeps the open from waiting on a FIFO that has no
// writer.
std::string TestAgentHost::readWithoutLinks(const std::string& path, const JudgedPlaces& judged) {
  OwnedFD file(DescriptorFacts::openWithoutLinks(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, judged));
  struct stat status;
  if (!file.isValid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  // At most 65536 bytes are kept: a file of 100000 bytes gives its first 65536, one of 10 bytes
  // gives 10.
  std::string contents(static_cast<std::size_t>(std::min<off_t>(status.st_size, 1 << 16)), '\0');
  ssize_t got = ::pread(file.get(), contents.data(), contents.size(), 0);
  // The file may have shrunk since fstat, so the string is cut to what was really read, and to
  // nothing on an error.
  contents.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return contents;
}

// Reads the folder afresh on each call and returns its entries sorted. A folder that cannot be
// opened gives an empty list, not an error.
std::vector<ScriptEntry> TestAgentHost::list(const Panel& panel) const {
  std::vector<ScriptEntry> entries;
  // Each entry is looked at through the folder's descriptor, as a panel's listing does: by a path
  // the kernel would walk the whole of a folder 18 deep again for every one of thousands of them.
  const bool throughOpened = panel.opened && panel.opened->path == panel.cwd;
  // Opening "." yields a descriptor with its own read position, so each listing starts at the
  // beginning. It also has to be a separate one because closedir closes it, and the panel's must
  // stay open.
  const int descriptor = throughOpened ? ::openat(panel.opened->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                       : ::open(panel.cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = descriptor >= 0 ? ::fdopendir(descriptor) : nullptr;
  // fdopendir takes the descriptor over only when it succeeds, so after a failure it is closed
  // here.
  if (!listing && descriptor >= 0) ::close(descriptor);
  while (dirent* item = listing ? ::readdir(listing) : nullptr) {
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    if (!panel.showHidden && name.starts_with('.')) continue;
    // The folder's word on an entry's type where it gives one; a link's is its target's, and one
    // that leads nowhere is neither a folder nor sized.
    const bool typed = item->d_type != DT_UNKNOWN && item->d_type != DT_LNK;
    struct stat status;
    // A folder known by its type needs no stat, which saves a call. Files are looked at for their
    // size, and links and untyped entries for their target's type as well.
    const bool known = (!typed || item->d_type != DT_DIR) && ::fstatat(::dirfd(listing), name.c_str(), &status, 0) == 0;
    bool isDirectory = typed ? item->d_type == DT_DIR : known && S_ISDIR(status.st_mode);
    // "a.tar.gz" gives "gz" and ".profile" gives nothing, since a leading dot starts no extension.
    std::string ext = isDirectory ? "" : fs::path(name).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::optional<std::int64_t> size;
    // A folder has no size at all, while -1 marks an entry that is not a regular file or could not
    // be looked at, such as a dangling link.
    if (!isDirectory) size = known && S_ISREG(status.st_mode) ? static_cast<std::int64_t>(status.st_size) : -1;
    // Joined as text, as `cwd / name` joins a name: a path object would take the folder's every
    // component apart again for each entry, and the tests list thousands in folders 18 deep. Made
    // at its length, as a copy is: what an entry holds is what the snapshots count.
    const std::string& folder = panel.cwd.native();
    // "/tmp" needs a slash before the name and "/" does not. For "/tmp" and "a" the string has 4 +
    // 1 + 1 characters, and as it starts out filled with slashes the separator is already in
    // place.
    const std::size_t joint = !folder.empty() && folder.back() != '/' ? 1 : 0;
    std::string path(folder.size() + joint + name.size(), '/');
    folder.copy(path.data(), folder.size());
    name.copy(path.data() + folder.size() + joint, name.size());
    // Looked up before the path is moved into the entry below. Marks are full paths, so those made
    // in another folder do not match here.
    const bool isMarked = panel.marked.contains(path);
    entries.emplace_back(std::move(path), std::move(name), isDirectory, isMarked, isDirectory ? "directory" : "other",
                         ext, size);
  }
  if (listing) ::closedir(listing);
  // Folders come first, then names in byte order, which makes the result independent of the order
  // the kernel gives.
  std::sort(entries.begin(), entries.end(), [](const ScriptEntry& a, const ScriptEntry& b) {
    if (a.isDirectory != b.isDirectory) return a.isDirectory;
    return a.name < b.name;
  });
  return entries;
}

// Builds one panel's part of the application state. `room` is the byte budget left and `overHeld`
// tells that it ran out; both belong to the caller and carry over from one panel to the next.
AgentPanelSnapshot TestAgentHost::snapshot(const Panel& panel, std::string side, std::int64_t maxEntries,
                                           std::optional<std::size_t>& room, bool& overHeld) const {
  std::vector<ScriptEntry> listed = list(panel);
  // Counted before the entries are cut, so a reader can tell how many there are beyond those
  // returned.
  auto total = static_cast<std::int64_t>(listed.size());
  // Each entry is counted as it is made, as an application's host does.
  auto holds = [&room, &overHeld](std::size_t bytes) {
    // Without a budget everything fits. Once something did not fit, later items are refused too,
    // even smaller ones: with 100 bytes, an item of 60 leaves 40, one of 50 sets overHeld, and one
    // of 10 after it is turned away.
    if (!room || overHeld) return !overHeld;
    // The assignment is intended: it records the overrun and returns false in one step.
    if (bytes > *room) return !(overHeld = true);
    *room -= bytes;
    return true;
  };
  AgentMarkedSummary marked;
  for (const auto& entry : listed) {
    if (!entry.isMarked) continue;
    // The counts go on after the budget has run out, and maxEntries does not limit them; just the
    // list of paths stops growing.
    ++(entry.isDirectory ? marked.directories : marked.files);
    marked.bytes += entry.size.value_or(0);
    if (holds(AgentPanelViews::markedBytes(entry.path))) marked.paths.push_back(entry.path);
  }
  // Speaks of the entry limit alone, with a negative limit taken as 0: 5 entries with a limit of 3
  // are truncated, 3 are not. A cut made by the byte budget shows in overHeld.
  bool truncated = total > std::max<std::int64_t>(maxEntries, 0);
  std::vector<ScriptEntry> entries;
  for (auto& entry : listed) {
    // The count is tested first, so an entry beyond the limit is not charged to the budget.
    if (std::ssize(entries) >= maxEntries || !holds(AgentPanelViews::heldBytes(entry))) break;
    entries.push_back(std::move(entry));
  }
  // Worked out before `side` is moved into the snapshot on the next line.
  bool isActive = (side == "right") == (activeSide == "right");
  AgentPanelSnapshot snapshot(std::move(side), panel.cwd.string(), std::nullopt, isActive, panel.isVirtual, "name",
                              true, std::nullopt, panel.showHidden, {}, panel.cursor, std::move(entries), total,
                              truncated, std::move(marked), false, std::nullopt, "detailed", 64);
  // The folder it lists through, as an application's panel tells it.
  if (panel.opened && panel.opened->path == panel.cwd) snapshot.folder = DescriptorFacts::identity(panel.opened->fd);
  return snapshot;
}

void TestAgentHost::panelState(ScriptPanelSide side, Completion<ScriptPanelState> completion) {
  calls.push_back("panelState " + std::string(rawValue(side)));
  const Panel& panel = panelFor(side);
  std::optional<std::string> cursor;
  if (panel.cursor) cursor = fs::path(*panel.cursor).filename().string();
  // Comparing addresses names the real side, so a question about `active` or `other` is answered
  // with "left" or "right". The cursor is given as a bare file name, though the panel keeps its
  // full path.
  completion(ScriptPanelState{&panel == &right ? "right" : "left", panel.cwd.string(), list(panel), cursor});
}

// Goes to a folder, or for a regular file to the folder that holds it with the cursor on the file.
// A path that fails the checks leaves the panel as it was.
void TestAgentHost::changeDirectory(ScriptPanelSide side, std::string path, JudgedPlaces judged, Done completion) {
  calls.push_back("changeDirectory " + std::string(rawValue(side)) + " " + path);
  fs::path target(path);
  auto open = [this, &judged](const fs::path& at, int flags) {
    return refusesLinks ? DescriptorFacts::openWithoutLinks(AT_FDCWD, at.c_str(), flags, 0, judged)
                        : ::open(at.c_str(), flags);
  };
  // O_PATH gets hold of the item without opening it for reading, so its type can be checked first
  // and a FIFO does not block.
  OwnedFD item(open(path, O_PATH | O_CLOEXEC));
  struct stat status;
  if (!item.isValid() || ::fstat(item.get(), &status) != 0) return completion(failure("No such folder: " + path));
  Panel& panel = panelFor(side);
  if (S_ISREG(status.st_mode)) {
    target = target.parent_path();
    item = OwnedFD(open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    panel.cursor = path;
  } else if (S_ISDIR(status.st_mode)) {
    // An O_PATH descriptor cannot be listed from. Opening "." through it gives a readable one for
    // the very folder just checked, even if the path has come to lead elsewhere.
    item = OwnedFD(::openat(item.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    panel.cursor.reset();
  } else {
    // Neither a file nor a folder, for example a socket or a device.
    return completion(failure("No such folder: " + path));
  }
  panel.cwd = target;
  // A folder that exists but cannot be read still becomes the panel's, with no descriptor; list
  // then tries it by path. release() passes the ownership on, so the descriptor is not closed
  // twice.
  panel.opened = item.isValid() ? std::make_shared<const OpenedFolder>(target, item.release()) : nullptr;
  completion({});
}

void TestAgentHost::mark(ScriptPanelSide side, std::vector<std::string> paths, bool flag, Done completion) {
  calls.push_back("mark " + std::string(rawValue(side)) + " " + joined(paths) + (flag ? " true" : " false"));
  Panel& panel = panelFor(side);
  // Goes by the listing, so paths that are not in it, hidden ones included while those are not
  // shown, are passed over without an error.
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
  // Nothing has to be reloaded, since each listing reads the disk again.
  completion({});
}

// Queues an operation and calls `done` when it has ended: with no value on success, otherwise with
// a message. The request takes on this host's link setting and the judged places here, so callers
// need not set them.
void TestAgentHost::run(FileOperationRequest request, JudgedPlaces judged,
                        std::function<void(std::optional<std::string>)> done) {
  request.refusesLinks = refusesLinks;
  request.judged = std::move(judged);
  auto operation = queue_.enqueue(std::move(request));
  // The queue keeps its operations, and the completion holds what holds this host: let go of it
  // once called.
  operation->observeState([pending = std::make_shared<decltype(done)>(std::move(done))](FileOperation& operation) {
    const OperationState state = operation.state();
    // Progress states are ignored, and an emptied `pending` means the result has already been
    // passed on.
    if (!state.isTerminal() || !*pending) return;
    // Emptied before the call, so that a further notification during it cannot report twice.
    auto done = std::exchange(*pending, nullptr);
    // Errors of single items are looked at before the final state, so an operation that ended with
    // some is reported as failed, with the text and path of the first.
    if (!operation.errors().empty()) {
      const OperationError& error = operation.errors().front().underlying;
      return done(error.localizedDescription() + ": " + error.path.string());
    }
    if (state.kind() == OperationState::Kind::failed) return done(state.message());
    if (state.kind() == OperationState::Kind::cancelled) return done("The operation was cancelled.");
    done(std::nullopt);
  });
}

// The common part of copyFiles and moveFiles. A declined confirmation fails before the disk is
// touched, and an empty list succeeds without queueing anything.
void TestAgentHost::transfer(const char* method, std::vector<std::string> paths, std::optional<std::string> to,
                             bool removeSource, JudgedPlaces judged, Done completion) {
  calls.push_back(std::string(method) + " " + joined(paths) + " " + to.value_or("(other panel)"));
  if (!userConfirms) return completion(failure("The user cancelled."));
  if (paths.empty()) return completion({});
  // The other panel's folder is fixed now, so a change of panel while the operations wait does not
  // redirect them.
  fs::path target = to ? fs::path(*to) : panelFor(ScriptPanelSide::other).cwd;
  std::vector<fs::path> sources(paths.begin(), paths.end());
  // A destination that is not there yet is made first.
  run(FileOperationRequest::createDirectory(target.filename().string(), target.parent_path()), judged,
      [this, sources = std::move(sources), target, removeSource, judged, completion](std::optional<std::string> failed) {
        // The sources are queued only from the first operation's completion; if the destination
        // could not be made, they are left alone.
        if (failed) return completion(failure(*failed));
        auto request = removeSource ? FileOperationRequest::move(sources, target, ConflictPolicy::skip)
                                    : FileOperationRequest::copy(sources, target, ConflictPolicy::skip);
        run(std::move(request), judged, [completion](std::optional<std::string> failed) {
          if (failed) return completion(failure(*failed));
          completion({});
        });
      });
}

void TestAgentHost::copyFiles(std::vector<std::string> paths, std::optional<std::string> to, JudgedPlaces judged,
                              Done completion) {
  transfer("copyFiles", std::move(paths), std::move(to), false, std::move(judged), std::move(completion));
}

void TestAgentHost::moveFiles(std::vector<std::string> paths, std::optional<std::string> to, JudgedPlaces judged,
                              Done completion) {
  transfer("moveFiles", std::move(paths), std::move(to), true, std::move(judged), std::move(completion));
}

void TestAgentHost::trashFiles(std::vector<std::string> paths, JudgedPlaces judged, Done completion) {
  calls.push_back("trashFiles " + joined(paths));
  if (!userConfirms) return completion(failure("The user declined to move the items to the Trash."));
  std::error_code error;
  // The error is not looked at here; the outcome of the move below is what gets reported.
  fs::create_directories(trash, error);
  std::vector<fs::path> sources(paths.begin(), paths.end());
  // Asks for keepBoth where transfer asks for skip, as files from different folders may well share
  // a name in the trash.
  run(FileOperationRequest::move(std::move(sources), trash, ConflictPolicy::keepBoth), std::move(judged),
      [completion](std::optional<std::string> failed) {
        if (failed) return completion(failure(*failed));
        completion({});
      });
}

void TestAgentHost::renameFile(std::string path, std::string newName, JudgedPlaces judged,
                               Completion<std::string> completion) {
  calls.push_back("renameFile " + path + " " + newName);
  fs::path target = fs::path(path).parent_path() / newName;
  std::error_code error;
  // A slash would turn the rename into a move to another folder.
  if (newName.empty() || newName.find('/') != std::string::npos) return completion(failure("Not a file name: " + newName));
  // Looks at the link itself, so a dangling link also counts as a taken name.
  if (fs::exists(fs::symlink_status(target, error))) return completion(failure("\"" + newName + "\" already exists."));
  // Hands back the full new path: "/a/old.txt" renamed to "new.txt" gives "/a/new.txt".
  run(FileOperationRequest::rename(path, newName), std::move(judged), [completion, target](std::optional<std::string> failed) {
    if (failed) return completion(failure(*failed));
    completion(target.string());
  });
}

void TestAgentHost::openFile(std::string path, JudgedPlaces judged, Done completion) {
  calls.push_back("openFile " + path);
  // No program is started; the contents that one would have been given are recorded.
  seen.push_back(readWithoutLinks(path, judged));
  completion({});
}

void TestAgentHost::viewFile(std::string path, JudgedPlaces judged, Done completion) {
  calls.push_back("viewFile " + path);
  seen.push_back(readWithoutLinks(path, judged));
  completion({});
}

void TestAgentHost::packArchive(std::vector<std::string> paths, std::string archive, std::string format,
                                JudgedPlaces judged, Completion<std::string> completion) {
  calls.push_back("packArchive " + joined(paths) + " " + archive + " " + format);
  if (!userConfirms) return completion(failure("The user cancelled."));
  // With format "zip", "x" becomes "x.zip" and "x.zip" stays as it is. The completion gets this
  // final path.
  std::string path = archive.ends_with("." + format) ? archive : archive + "." + format;
  // Read before the archive is opened and emptied, in case it is one of the sources.
  for (const auto& source : paths) seen.push_back(readWithoutLinks(source, judged));
  // A record of what was packed, not a real archive, written where no link leads.
  // Never blocks: a FIFO with no reader fails (ENXIO), one with a reader is no file to write.
  OwnedFD file(DescriptorFacts::openWithoutLinks(
      AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644, judged));
  if (!file.isValid()) return completion(failure(systemErrorText(errno) + ": " + path));
  struct stat status{};
  // Emptied only after it proved to be a regular file, which is why the open above does not ask
  // for truncation.
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || ::ftruncate(file.get(), 0) != 0) {
    // For a regular file errno comes from ftruncate. A wrong file type sets no errno, so EINVAL is
    // reported for it.
    return completion(failure(systemErrorText(S_ISREG(status.st_mode) ? errno : EINVAL) + ": " + path));
  }
  if (auto written = writeAll(file.get(), joined(paths)); !written) {
    return completion(failure(written.error().message + ": " + path));
  }
  completion(path);
}

void TestAgentHost::share(std::vector<std::string> paths, JudgedPlaces judged, Done completion) {
  calls.push_back("share " + joined(paths));
  // One entry per path in the given order, an unreadable file giving an empty string, so positions
  // in `seen` match the paths.
  for (const auto& path : paths) seen.push_back(readWithoutLinks(path, judged));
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

// Accepts a bare name or a full path, but just for an entry the panel lists. Without a match the
// cursor stays where it was and the call fails.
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
  // An unknown or unavailable command stays in `calls` but does not reach performedCommands, which
  // lets a test tell a refused one from one accepted.
  if (found == commandList.end() || !found->isAvailable) return false;
  performedCommands.push_back(id);
  return true;
}

AgentAppState TestAgentHost::appState(std::int64_t maxEntries, std::size_t maxHeldBytes) {
  calls.push_back("appState " + std::to_string(maxEntries));
  std::optional<std::size_t> room;
  // A limit of 0 means no budget, which an empty `room` stands for.
  if (maxHeldBytes > 0) room = maxHeldBytes;
  bool overHeld = false;
  // The left panel draws on the budget first: if it uses 700 of 1000 bytes, the right one has 300.
  // Once the left overruns, the right gets no entries or marked paths, though its counts are still
  // filled in.
  auto leftPanel = snapshot(left, "left", maxEntries, room, overHeld);
  auto rightPanel = snapshot(right, "right", maxEntries, room, overHeld);
  return AgentAppState{activeSide, std::move(leftPanel), std::move(rightPanel), {}, "Test Theme", overHeld};
}

std::optional<std::string> TestAgentHost::screenshot() {
  calls.push_back("screenshot");
  return screenshotPNG;
}

void TestAgentHost::quickView(std::optional<std::string> path, JudgedPlaces judged, Done completion) {
  calls.push_back("quickView " + path.value_or("(cursor)"));
  // Without a path the request is about the cursor's item, and no contents are recorded.
  if (path) seen.push_back(readWithoutLinks(*path, judged));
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
  // Goes through the whole list instead of stopping at the match, so that the theme active before
  // is switched off.
  for (auto& theme : themeList) {
    theme.isActive = theme.name == name;
    found = found || theme.isActive;
  }
  return found;
}

void TestAgentHost::createDirectory(std::string name, std::string in, JudgedPlaces judged,
                                    Completion<std::string> completion) {
  calls.push_back("createDirectory " + name + " " + in);
  fs::path target = fs::path(in) / name;
  std::error_code error;
  // A failed look at the target counts as not existing, which leaves it to the operation to report
  // the reason.
  if (fs::exists(target, error)) return completion(failure("\"" + name + "\" already exists."));
  run(FileOperationRequest::createDirectory(name, in), std::move(judged), [completion, target](std::optional<std::string> failed) {
    if (failed) return completion(failure(*failed));
    completion(target.string());
  });
}

}  // namespace sorvex::testing
