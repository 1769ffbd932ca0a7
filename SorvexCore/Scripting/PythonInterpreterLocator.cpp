/*
 * Finds python3 interpreters by listing likely paths and then running each one to learn its
 * version. candidates builds the ordered list on the calling thread; probeAll then starts one
 * probe per entry on a global queue and keeps those that pass satisfiesMinimum. locate delivers
 * the result on the main queue, while locateSync blocks on a semaphore until a global queue has
 * delivered it. A search works on its own copy of the locator, so changing the limits later does
 * not affect one under way.
 */
#include "SorvexCore/Scripting/PythonInterpreterLocator.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "SorvexCore/Platform/UserNames.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

// Prints the first three version fields as a JSON array, for example [3, 12, 1], which probe
// parses. The rest of version_info is left out because it includes a text, the release level.
constexpr const char* kProbeScript = "import sys,json;print(json.dumps(list(sys.version_info[:3])))";

// The names in a folder, or nothing when it cannot be listed.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  // The error_code forms do not throw: a missing folder ends the loop before its first pass, and a
  // failure part-way keeps the names read so far.
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// Newest first: the reverse of the localized standard order (numbers by value), stable.
std::vector<std::string> newestFirst(std::vector<std::string> names) {
  // Directory order is unspecified, so a plain sort first fixes the order of names that the
  // localized comparison treats as equal, and the stable sort keeps it. Of 3.9.18 and 3.12.1 the
  // second sort puts 3.12.1 first, since 12 is greater than 9.
  std::sort(names.begin(), names.end());
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return unicode::localizedStandardCompare(a, b) > 0;
  });
  return names;
}

std::optional<std::int64_t> integer(const nlohmann::json& node) {
  // Unsigned comes first because is_number_integer is also true for unsigned numbers, and reading
  // one above INT64_MAX as signed would not keep its value.
  if (node.is_number_unsigned()) {
    auto value = node.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (node.is_number_integer()) return node.get<std::int64_t>();
  if (node.is_number_float()) {
    double value = node.get<double>();
    // 3.0 passes as 3, while 3.5 fails the trunc test. The 9e18 limit lies below the largest
    // int64, so the cast cannot overflow.
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9e18) {
      return static_cast<std::int64_t>(value);
    }
  }
  return std::nullopt;
}

}  // namespace

// MARK: - PythonInterpreter

std::string PythonInterpreter::versionString() const {
  std::string text;
  for (std::size_t i = 0; i < version.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(version[i]);
  }
  return text;
}

std::string PythonInterpreter::displayName() const { return "Python " + versionString() + " (" + source + ")"; }

std::size_t PythonInterpreter::hash() const {
  std::size_t seed = std::hash<std::string>{}(path);
  auto combine = [&](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
  combine(version.size());
  for (auto number : version) combine(std::hash<std::int64_t>{}(number));
  combine(std::hash<std::string>{}(source));
  return seed;
}

void to_json(nlohmann::json& node, const PythonInterpreter& interpreter) {
  node = nlohmann::json{{"path", interpreter.path}, {"version", interpreter.version}, {"source", interpreter.source}};
}

void from_json(const nlohmann::json& node, PythonInterpreter& interpreter) {
  const auto& object = decoding::object(node, "PythonInterpreter");
  PythonInterpreter read;
  read.path = decoding::required<std::string>(object, "path");
  read.version = decoding::required<std::vector<std::int64_t>>(object, "version");
  read.source = decoding::required<std::string>(object, "source");
  interpreter = std::move(read);
}

// MARK: - Locator

PythonInterpreterLocator::PythonInterpreterLocator(std::map<std::string, std::string> environment,
                                                   std::optional<fs::path> homeFolder)
    : environment(std::move(environment)) {
  if (homeFolder) {
    this->homeFolder = std::move(*homeFolder);
  } else if (auto home = currentUserHomeDirectory()) {
    this->homeFolder = std::move(*home);
  } else {
    this->homeFolder = homeDirectory();
  }
}

std::vector<PythonInterpreterLocator::Candidate> PythonInterpreterLocator::candidates(
    const std::optional<std::string>& userConfigured) const {
  const std::string home = homeFolder.string();
  std::vector<Candidate> result;
  std::set<std::string> seen;
  // Adds a path unless it is already listed or not executable. The first source to name a path
  // keeps it: /opt/homebrew/bin/python3 met again through PATH stays "Homebrew". Paths are
  // compared as text, so two links to one interpreter are both listed.
  auto add = [&](std::string path, std::string source) {
    if (path == "~") {
      path = home;
    } else if (path.rfind("~/", 0) == 0) {
      path = home + path.substr(1);
    }
    if (seen.contains(path) || !isExecutableFile(path)) return;
    seen.insert(path);
    result.push_back({std::move(path), std::move(source)});
  };
  auto variable = [&](const char* name) -> const std::string* {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : &found->second;
  };

  if (userConfigured && !userConfigured->empty()) add(*userConfigured, "Configured");
  if (const auto* virtualEnv = variable("VIRTUAL_ENV")) add(*virtualEnv + "/bin/python3", "virtualenv");
  {
    auto names = entries(home + "/.virtualenvs");
    std::sort(names.begin(), names.end());
    for (const auto& name : names) add(home + "/.virtualenvs/" + name + "/bin/python3", "virtualenv " + name);
  }
  add("/opt/homebrew/bin/python3", "Homebrew");
  add("/usr/local/bin/python3", "Homebrew");
  {
    const auto* pyenvRoot = variable("PYENV_ROOT");
    const std::string root = pyenvRoot ? *pyenvRoot : home + "/.pyenv";
    for (const auto& name : newestFirst(entries(root + "/versions"))) {
      add(root + "/versions/" + name + "/bin/python3", "pyenv " + name);
    }
  }
  {
    const std::string frameworks = "/Library/Frameworks/Python.framework/Versions";
    for (const auto& name : newestFirst(entries(frameworks))) {
      // "Current" is a link to one of the other versions; since `seen` compares text, that
      // interpreter would be listed twice.
      if (name != "Current") add(frameworks + "/" + name + "/bin/python3", "python.org " + name);
    }
  }
  // On macOS /usr/bin/python3 exists even without the tools, as a stub that offers to install
  // them, so the executable test in `add` is not enough here.
  if (commandLineToolsInstalled()) add("/usr/bin/python3", "Xcode Command Line Tools");
  if (const auto* path = variable("PATH")) {
    std::size_t start = 0;
    // "/a::/b" gives "/a", an empty entry that is skipped, and "/b". After a trailing colon
    // `start` equals the size, which `<=` still admits; the entry is empty and the loop ends at
    // the break.
    while (start <= path->size()) {
      std::size_t colon = path->find(':', start);
      std::string entry = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!entry.empty()) add(entry + "/python3", "PATH");
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return result;
}

std::optional<std::vector<std::int64_t>> PythonInterpreterLocator::probe(const std::string& path) const {
  ProcessOptions options;
  options.executable = path;
  // -I ignores PYTHON* variables and the user's site folder, so they cannot change what the probe
  // imports.
  options.arguments = {"-I", "-c", kProbeScript};
  options.standardInput = ProcessStream::null;
  options.standardError = ProcessStream::null;
  // A candidate may be a wrapper that starts more: what it starts ends with the probe.
  options.contained = true;
  // Measured from the launch; the run is killed at the deadline and never waited for beyond it.
  auto run = runProcess(options, {}, probeTimeout);
  if (!run || !*run || !(*run)->status.succeeded()) return std::nullopt;
  auto parsed = parseJSONObjectGraph((*run)->standardOutput, JSONTopLevel::objectOrArray);
  if (!parsed || !parsed->is_array() || parsed->size() < 2) return std::nullopt;
  std::vector<std::int64_t> version;
  for (const auto& element : *parsed) {
    auto number = integer(element);
    if (!number) return std::nullopt;
    version.push_back(*number);
  }
  return version;
}

bool PythonInterpreterLocator::satisfiesMinimum(const std::vector<std::int64_t>& version) const {
  std::size_t common = std::min(version.size(), minimumVersion.size());
  // The first differing field decides: 3.12.1 against 3.9 stops at 12 > 9 and passes, 3.8.18 stops
  // at 8 and fails. When the shared fields agree, the length decides: 3.9.0 passes, a bare 3 does
  // not.
  for (std::size_t i = 0; i < common; ++i) {
    if (version[i] != minimumVersion[i]) return version[i] > minimumVersion[i];
  }
  return version.size() >= minimumVersion.size();
}

namespace {

// Probes every candidate at once on the user-initiated queue and hands the accepted ones, in
// candidate order, to `done` on `doneQueue`.
void probeAll(const PythonInterpreterLocator& locator, std::vector<PythonInterpreterLocator::Candidate> candidates,
              DispatchQueue& doneQueue, std::function<void(std::vector<PythonInterpreter>)> done) {
  // Owned jointly by the probe tasks and the final step, so the caller's locator may be gone
  // before the search is over.
  struct Search {
    PythonInterpreterLocator locator;
    std::vector<PythonInterpreterLocator::Candidate> candidates;
    std::mutex mutex;
    std::map<std::size_t, PythonInterpreter> accepted;
    DispatchGroup group;
  };
  auto search = std::make_shared<Search>(locator, std::move(candidates));
  auto& queue = DispatchQueue::global(QualityOfService::userInitiated);
  for (std::size_t position = 0; position < search->candidates.size(); ++position) {
    search->group.async(queue, [search, position] {
      const auto& candidate = search->candidates[position];
      auto version = search->locator.probe(candidate.path);
      if (!version || !search->locator.satisfiesMinimum(*version)) return;
      // Taken only after the probe, so the probes can overlap. They finish in any order; the
      // position as map key restores the order of preference.
      std::lock_guard lock(search->mutex);
      search->accepted.emplace(position, PythonInterpreter{candidate.path, std::move(*version), candidate.source});
    });
  }
  search->group.notify(doneQueue, [search, done = std::move(done)] {
    std::vector<PythonInterpreter> list;
    {
      std::lock_guard lock(search->mutex);
      for (auto& [position, interpreter] : search->accepted) list.push_back(std::move(interpreter));
    }
    done(std::move(list));
  });
}

}  // namespace

void PythonInterpreterLocator::locate(const std::optional<std::string>& userConfigured,
                                      std::function<void(std::vector<PythonInterpreter>)> completion) const {
  probeAll(*this, candidates(userConfigured), DispatchQueue::main(), std::move(completion));
}

std::vector<PythonInterpreter> PythonInterpreterLocator::locateSync(const std::optional<std::string>& userConfigured) const {
  struct Outcome {
    std::mutex mutex;
    std::vector<PythonInterpreter> list;
    DispatchSemaphore ready{0};
  };
  auto outcome = std::make_shared<Outcome>();
  // Not the main queue: a caller waiting on the main thread would block the very queue that has to
  // run this completion.
  probeAll(*this, candidates(userConfigured), DispatchQueue::global(), [outcome](std::vector<PythonInterpreter> list) {
    {
      std::lock_guard lock(outcome->mutex);
      outcome->list = std::move(list);
    }
    outcome->ready.signal();
  });
  outcome->ready.wait();
  std::lock_guard lock(outcome->mutex);
  return std::move(outcome->list);
}

bool PythonInterpreterLocator::commandLineToolsInstalled() {
  ProcessOptions options;
  options.executable = "/usr/bin/xcode-select";
  options.arguments = {"-p"};
  options.standardInput = ProcessStream::null;
  options.standardOutput = ProcessStream::null;
  options.standardError = ProcessStream::null;
  auto run = runProcess(options);
  return run && *run && (*run)->status.succeeded();
}

}  // namespace sorvex
