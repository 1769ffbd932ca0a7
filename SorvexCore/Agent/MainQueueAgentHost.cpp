/*
 * Carries calls from other threads to a wrapped host on the main queue and brings the results
 * back. Calls with a completion wrap it with back, which sends the result to the completions'
 * queue, and give the host call to onMain, which does not wait for the main queue. Calls that
 * return a value go through answered, which blocks the caller until the query has run there. The
 * closures given to onMain share ownership of the host but hold the completions' queue by plain
 * pointer, so that queue must outlive the calls still under way.
 */
#include "SorvexCore/Agent/MainQueueAgentHost.h"

#include <optional>
#include <type_traits>

namespace sorvex {

// Captures the queue and the completion, not this object, so a result that arrives after the
// adapter is gone still finds its way. The completion is queued even when the host calls back at
// once, so it does not run inside the host's own call.
template <class T>
ScriptHost::Completion<T> MainQueueAgentHost::back(Completion<T> completion) const {
  return [queue = completions_, completion = std::move(completion)](std::expected<T, ScriptHostError> result) {
    // The completion is copied because the outer closure is const when called; the result is
    // moved, and mutable lets the inner closure move it on again.
    queue->async([completion, result = std::move(result)]() mutable { completion(std::move(result)); });
  };
}

// The call must own what it uses: off the main thread, the caller may have returned before it
// runs.
void MainQueueAgentHost::onMain(std::function<void()> call) const {
  // Running at once means a call made on the main thread can overtake calls still waiting in the
  // queue.
  if (isMainThread()) return call();
  DispatchQueue::main().async(std::move(call));
}

// A query may capture the caller's locals by reference, because sync returns only after it has
// run. The main thread must not be waiting for the caller meanwhile, or neither can go on. The
// query has to return a value, as an optional cannot hold void.
template <class Query>
auto MainQueueAgentHost::answered(Query&& query) const {
  // The optional gives the answer a place before it exists, so its type needs no default
  // constructor.
  std::optional<std::invoke_result_t<Query, AgentHost&>> answer;
  DispatchQueue::main().sync([&] { answer.emplace(query(*host_)); });
  return std::move(*answer);
}

// The pattern for the calls with a completion: back runs on the calling thread while the closure
// is built, and the captured shared pointer keeps the host alive until the call has run, even if
// this adapter is destroyed first.
void MainQueueAgentHost::panelState(ScriptPanelSide side, Completion<ScriptPanelState> completion) {
  onMain([host = host_, side, done = back(std::move(completion))] { host->panelState(side, done); });
}

// The judged places travel in one closure with the path, so the host gets the two together however
// long the call waits. Nothing is judged again here.
void MainQueueAgentHost::changeDirectory(ScriptPanelSide side, std::string path, JudgedPlaces judged, Done completion) {
  onMain([host = host_, side, path = std::move(path), judged = std::move(judged), done = back(std::move(completion))] {
    host->changeDirectory(side, path, judged, done);
  });
}

void MainQueueAgentHost::mark(ScriptPanelSide side, std::vector<std::string> paths, bool flag, Done completion) {
  onMain([host = host_, side, paths = std::move(paths), flag, done = back(std::move(completion))] {
    host->mark(side, paths, flag, done);
  });
}

void MainQueueAgentHost::refreshPanel(ScriptPanelSide side, Done completion) {
  onMain([host = host_, side, done = back(std::move(completion))] { host->refreshPanel(side, done); });
}

// The closure is not mutable, so its captures are const and the host's by-value parameters copy
// them; the moves save copies only on the way into the closure.
void MainQueueAgentHost::copyFiles(std::vector<std::string> paths, std::optional<std::string> to, JudgedPlaces judged,
                                   Done completion) {
  onMain([host = host_, paths = std::move(paths), to = std::move(to), judged = std::move(judged), done = back(std::move(completion))] {
    host->copyFiles(paths, to, judged, done);
  });
}

void MainQueueAgentHost::moveFiles(std::vector<std::string> paths, std::optional<std::string> to, JudgedPlaces judged,
                                   Done completion) {
  onMain([host = host_, paths = std::move(paths), to = std::move(to), judged = std::move(judged), done = back(std::move(completion))] {
    host->moveFiles(paths, to, judged, done);
  });
}

void MainQueueAgentHost::trashFiles(std::vector<std::string> paths, JudgedPlaces judged, Done completion) {
  onMain([host = host_, paths = std::move(paths), judged = std::move(judged), done = back(std::move(completion))] {
    host->trashFiles(paths, judged, done);
  });
}

// The result type comes from the completion, here a string, so one back serves calls that yield a
// value and calls that yield none.
void MainQueueAgentHost::renameFile(std::string path, std::string newName, JudgedPlaces judged,
                                    Completion<std::string> completion) {
  onMain([host = host_, path = std::move(path), newName = std::move(newName), judged = std::move(judged), done = back(std::move(completion))] {
    host->renameFile(path, newName, judged, done);
  });
}

void MainQueueAgentHost::openFile(std::string path, JudgedPlaces judged, Done completion) {
  onMain([host = host_, path = std::move(path), judged = std::move(judged), done = back(std::move(completion))] {
    host->openFile(path, judged, done);
  });
}

void MainQueueAgentHost::viewFile(std::string path, JudgedPlaces judged, Done completion) {
  onMain([host = host_, path = std::move(path), judged = std::move(judged), done = back(std::move(completion))] {
    host->viewFile(path, judged, done);
  });
}

void MainQueueAgentHost::packArchive(std::vector<std::string> paths, std::string archive, std::string format,
                                     JudgedPlaces judged, Completion<std::string> completion) {
  onMain([host = host_, paths = std::move(paths), archive = std::move(archive), format = std::move(format),
          judged = std::move(judged), done = back(std::move(completion))] {
    host->packArchive(paths, archive, format, judged, done);
  });
}

void MainQueueAgentHost::share(std::vector<std::string> paths, JudgedPlaces judged, Done completion) {
  onMain([host = host_, paths = std::move(paths), judged = std::move(judged), done = back(std::move(completion))] {
    host->share(paths, judged, done);
  });
}

// An answer of none stays distinct from a failure: the first is an empty optional in a successful
// result, the second the error side.
void MainQueueAgentHost::ask(std::string prompt, std::string defaultValue,
                             Completion<std::optional<std::string>> completion) {
  onMain([host = host_, prompt = std::move(prompt), defaultValue = std::move(defaultValue),
          done = back(std::move(completion))] { host->ask(prompt, defaultValue, done); });
}

void MainQueueAgentHost::notify(std::string text, Done completion) {
  onMain([host = host_, text = std::move(text), done = back(std::move(completion))] { host->notify(text, done); });
}

void MainQueueAgentHost::setCursor(ScriptPanelSide side, std::string name, Done completion) {
  onMain([host = host_, side, name = std::move(name), done = back(std::move(completion))] {
    host->setCursor(side, name, done);
  });
}

std::vector<AgentCommandInfo> MainQueueAgentHost::commands() {
  return answered([](AgentHost& host) { return host.commands(); });
}

// Capturing the id by reference works only because answered waits; the same closure given to
// onMain could outlive it.
bool MainQueueAgentHost::runCommand(const std::string& id) {
  return answered([&](AgentHost& host) { return host.runCommand(id); });
}

// Both limits go to the host as given, and the state is returned by value, so the caller can read
// it off the main queue.
AgentAppState MainQueueAgentHost::appState(std::int64_t maxEntries, std::size_t maxHeldBytes) {
  return answered([&](AgentHost& host) { return host.appState(maxEntries, maxHeldBytes); });
}

std::optional<std::string> MainQueueAgentHost::screenshot() {
  return answered([](AgentHost& host) { return host.screenshot(); });
}

void MainQueueAgentHost::quickView(std::optional<std::string> path, JudgedPlaces judged, Done completion) {
  onMain([host = host_, path = std::move(path), judged = std::move(judged), done = back(std::move(completion))] {
    host->quickView(path, judged, done);
  });
}

bool MainQueueAgentHost::openHelp(std::optional<std::string> topic) {
  return answered([&](AgentHost& host) { return host.openHelp(topic); });
}

std::vector<AgentThemeInfo> MainQueueAgentHost::themes() {
  return answered([](AgentHost& host) { return host.themes(); });
}

bool MainQueueAgentHost::setTheme(const std::string& name) {
  return answered([&](AgentHost& host) { return host.setTheme(name); });
}

void MainQueueAgentHost::createDirectory(std::string name, std::string in, JudgedPlaces judged,
                                         Completion<std::string> completion) {
  onMain([host = host_, name = std::move(name), in = std::move(in), judged = std::move(judged), done = back(std::move(completion))] {
    host->createDirectory(name, in, judged, done);
  });
}

void MainQueueAgentHost::readText(std::string path, std::int64_t offset, std::int64_t maxBytes, AgentFence fence,
                                  Completion<AgentTextChunk> completion) {
  onMain([host = host_, path = std::move(path), offset, maxBytes, fence = std::move(fence),
          done = back(std::move(completion))] { host->readText(path, offset, maxBytes, fence, done); });
}

void MainQueueAgentHost::searchFiles(AgentSearchRequest request, AgentFence fence,
                                     Completion<AgentSearchResult> completion) {
  onMain([host = host_, request = std::move(request), fence = std::move(fence), done = back(std::move(completion))] {
    host->searchFiles(request, fence, done);
  });
}

// The timeout is only handed over: the host first sees it when the closure runs, so any wait for
// the main queue comes on top.
void MainQueueAgentHost::runShell(std::string command, std::string cwd, JudgedPlaces judged, double timeout,
                                  Completion<AgentShellResult> completion) {
  onMain([host = host_, command = std::move(command), cwd = std::move(cwd), judged = std::move(judged), timeout,
          done = back(std::move(completion))] { host->runShell(command, cwd, judged, timeout, done); });
}

// The entry and byte limits are passed on with no range check, and the listing comes back uncut by
// this step.
void MainQueueAgentHost::listDirectory(std::string path, std::int64_t maxEntries, bool showHidden,
                                       std::size_t maxHeldBytes, AgentFence fence,
                                       Completion<AgentDirectoryListing> completion) {
  onMain([host = host_, path = std::move(path), maxEntries, showHidden, maxHeldBytes, fence = std::move(fence),
          done = back(std::move(completion))] {
    host->listDirectory(path, maxEntries, showHidden, maxHeldBytes, fence, done);
  });
}

}  // namespace sorvex
