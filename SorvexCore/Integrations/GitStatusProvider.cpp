#include "SorvexCore/Integrations/GitStatusProvider.h"


#include <algorithm>
#include <atomic>
#include <span>
#include <utility>

#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Integrations/GitRefusal.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/Launcher.h"
#include "SorvexCore/Platform/Process.h"

namespace sorvex {

namespace {

// A git stopped for its time limit or because nobody waits for it any more gets SIGTERM, and
// SIGKILL this much later if anything of it still runs.
constexpr double kKillDelay = 2;

// The run limit counts the processor time git uses, not the clock: on a busy machine a git that
// waits for a processor is not hung. A git that waits for something else (a lock, a pipe) uses
// none, and is stopped once the clock shows this many times the limit.
constexpr double kClockBoundFactor = 4;
// How often a run's processor time is looked at: at most once a second, and this many times
// within the limit, so that a git that spins is stopped soon after it has used its time.
constexpr double kProcessorLooksPerLimit = 4;

std::atomic<double> gTTL{2.0};
std::atomic<double> gTimeout{15.0};

double secondsBetween(Date earlier, Date later) { return std::chrono::duration<double>(later - earlier).count(); }

// Variables that would point git at another repository, work tree or index than the one asked.
constexpr std::string_view kRepositoryVariables[] = {
    "GIT_DIR",         "GIT_WORK_TREE",  "GIT_INDEX_FILE",  "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",  "GIT_NAMESPACE",  "GIT_PREFIX",      "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS",
};

std::map<std::string, std::string> gitEnvironment() {
  auto environment = processEnvironment();
  for (std::string_view name : kRepositoryVariables) environment.erase(std::string(name));
  for (const GitRefusal& refusal : GitRefusal::all()) {
    for (const auto& [name, value] : refusal.environment) environment[std::string(name)] = value;
  }
  environment["GIT_TERMINAL_PROMPT"] = "0";
  environment["LC_ALL"] = "C";
  // A folder's name is a name, never a pattern or pathspec magic.
  environment["GIT_LITERAL_PATHSPECS"] = "1";
  return environment;
}

}  // namespace

struct GitStatusProvider::Job {
  using Waiter = std::function<void(std::shared_ptr<const GitPorcelainStatus>)>;
  std::map<std::string, Waiter> waiters;
  std::shared_ptr<Process> process;
  bool abandoned = false;
  bool timedOut = false;
  bool finished = false;
  // The processor time of the runs before the current one, and the current one's last look.
  double processorBefore = 0;
  std::shared_ptr<Process> looked;
  double lookedSeconds = 0;
};

struct GitStatusProvider::RunResult {
  ProcessStatus status;
  std::string output;
};

const std::shared_ptr<GitStatusProvider>& GitStatusProvider::shared() {
  static const auto* provider = new std::shared_ptr<GitStatusProvider>(make());
  return *provider;
}

std::shared_ptr<GitStatusProvider> GitStatusProvider::make(std::optional<std::filesystem::path> executable) {
  return std::make_shared<GitStatusProvider>(Private{}, std::move(executable));
}

GitStatusProvider::GitStatusProvider(Private, std::optional<std::filesystem::path> executable)
    : executableOverride_(std::move(executable)),
      queue_(DispatchQueue::makeConcurrent("sorvex.git", QualityOfService::utility)) {}

GitStatusProvider::~GitStatusProvider() = default;

double GitStatusProvider::ttl() { return gTTL.load(); }
void GitStatusProvider::setTTL(double seconds) { gTTL.store(seconds); }
double GitStatusProvider::timeout() { return gTimeout.load(); }
void GitStatusProvider::setTimeout(double seconds) { gTimeout.store(seconds); }

std::optional<std::filesystem::path> GitStatusProvider::locateGit() {
  if (isExecutableFile("/usr/bin/git")) return std::filesystem::path("/usr/bin/git");
  return findProgramOnPath("git");
}

std::optional<std::string> GitStatusProvider::findRoot(std::string_view path) {
  if (path.find("/.git/") != std::string_view::npos || path.ends_with("/.git")) return std::nullopt;
  std::string current(path);
  for (;;) {
    const std::string probe = current.ends_with('/') ? current + ".git" : current + "/.git";
    if (fileStatus(probe)) return current;  // a folder, a file (worktrees, submodules) or any link
    if (current == "/" || current.empty()) return std::nullopt;
    const std::size_t slash = current.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : slash == 0 ? "/" : current.substr(0, slash);
    if (parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

bool GitStatusProvider::holds(std::string_view root, std::string_view path) {
  if (path == root) return true;
  if (root.ends_with('/')) return path.starts_with(root);
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::vector<std::string> GitStatusProvider::statusArguments(const std::string& root, const std::string& scope,
                                                            const std::vector<std::string>& filterDrivers) {
  std::vector<std::string> arguments;
  for (const GitRefusal& refusal : GitRefusal::all()) {
    arguments.insert(arguments.end(), refusal.options.begin(), refusal.options.end());
  }
  for (const std::string& name : filterDrivers) {
    for (std::string_view setting : {".clean=", ".process=", ".required=false"}) {
      arguments.emplace_back("-c");
      arguments.push_back("filter." + name + std::string(setting));
    }
  }
  arguments.emplace_back("-C");
  arguments.push_back(root);
  for (const char* argument : {"status", "--porcelain=v2", "--branch", "-z", "--ignored=matching"}) {
    arguments.emplace_back(argument);
  }
  for (const GitRefusal& refusal : GitRefusal::all()) {
    arguments.insert(arguments.end(), refusal.statusOptions.begin(), refusal.statusOptions.end());
  }
  arguments.emplace_back("--");
  arguments.push_back(scope.empty() ? "." : scope);
  return arguments;
}

std::shared_ptr<GitRequest> GitStatusProvider::status(const std::filesystem::path& folder, Completion completion) {
  auto request = std::make_shared<GitRequest>();
  auto shared = std::make_shared<Completion>(std::move(completion));
  Finish finish = [request, shared](std::optional<GitDirectoryStatus> result) {
    DispatchQueue::main().async([request, shared, result = std::move(result)] {
      if (!request->isCancelled()) (*shared)(result);
    });
  };
  if (!folder.is_absolute()) {  // not a location in the file system
    finish(std::nullopt);
    return request;
  }
  std::weak_ptr<GitStatusProvider> weak = weak_from_this();
  queue_->async(lasting([weak, request, folder, finish] {
    if (auto self = weak.lock()) self->start(request, folder, finish);
  }));
  return request;
}

std::optional<std::filesystem::path> GitStatusProvider::executable() {
  std::lock_guard lock(mutex_);
  if (std::holds_alternative<std::monostate>(resolvedExecutable_)) {
    resolvedExecutable_ = executableOverride_ ? executableOverride_ : locateGit();
  }
  return std::get<std::optional<std::filesystem::path>>(resolvedExecutable_);
}

std::optional<std::string> GitStatusProvider::root(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = rootCache_.find(path); found != rootCache_.end()) {
      if (found->second.empty()) return std::nullopt;
      return found->second;
    }
  }
  auto root = findRoot(path);
  std::lock_guard lock(mutex_);
  rootCache_[path] = root.value_or(std::string());
  return root;
}

void GitStatusProvider::start(const std::shared_ptr<GitRequest>& request, const std::filesystem::path& directory,
                              Finish finish) {
  if (request->isCancelled()) return;
  const std::string path = standardizedPath(directory).string();
  // A NUL byte would cut git's arguments short and name another folder.
  const auto root = path.find('\0') == std::string::npos ? this->root(path) : std::nullopt;
  if (!root || !executable()) {
    finish(std::nullopt);
    return;
  }
  std::string relative;
  if (path != *root) relative = path.substr(root->size() + (root->ends_with('/') ? 0 : 1));
  const std::filesystem::path rootURL(*root);

  std::unique_lock lock(mutex_);
  const Date now = Clock::shared()->now();
  if (auto cached = cache_.find(*root); cached != cache_.end()) {
    const CacheEntry& entry = cached->second;
    const bool covers = entry.scope.empty() || entry.scope == relative ||
                        (relative.starts_with(entry.scope) && relative[entry.scope.size()] == '/');
    if (covers && secondsBetween(entry.date, now) < ttl()) {
      auto status = entry.status;
      lock.unlock();
      finish(GitDirectoryStatus::make(rootURL, *status, relative));
      return;
    }
  }

  std::string key = *root;
  key += '\0';
  key += relative;
  Job::Waiter waiter = [finish, rootURL, relative](std::shared_ptr<const GitPorcelainStatus> status) {
    if (!status) return finish(std::nullopt);
    finish(GitDirectoryStatus::make(rootURL, *status, relative));
  };
  std::weak_ptr<GitStatusProvider> weak = weak_from_this();
  auto installCancel = [&] {
    request->setOnCancel([weak, id = request->id(), key] {
      if (auto self = weak.lock()) self->removeWaiter(id, key);
    });
  };

  if (auto running = jobs_.find(key); running != jobs_.end()) {
    running->second->waiters[request->id()] = std::move(waiter);
    lock.unlock();
    installCancel();
    return;
  }
  if (invalidated_.contains(*root)) {
    if (auto last = lastRun_.find(*root); last != lastRun_.end()) {
      const double age = secondsBetween(last->second, now);
      if (age < ttl()) {
        lock.unlock();
        queue_->asyncAfter(ttl() - age + 0.01, [weak, request, directory, finish] {
          if (auto self = weak.lock()) self->start(request, directory, finish);
        });
        return;
      }
    }
  }

  auto job = std::make_shared<Job>();
  job->waiters[request->id()] = std::move(waiter);
  jobs_[key] = job;
  lock.unlock();
  installCancel();

  auto status = run(*root, relative, job);

  lock.lock();
  if (auto stored = jobs_.find(key); stored != jobs_.end() && stored->second == job) jobs_.erase(stored);
  const Date finished = Clock::shared()->now();
  if (!job->abandoned) {
    lastRun_[*root] = finished;
    invalidated_.erase(*root);
  }
  if (status) cache_[*root] = CacheEntry{finished, relative, status};
  auto waiters = std::move(job->waiters);
  job->waiters.clear();
  lock.unlock();
  for (auto& [id, call] : waiters) call(status);
}

std::optional<GitStatusProvider::RunResult> GitStatusProvider::runGit(const std::filesystem::path& git,
                                                                      std::vector<std::string> arguments,
                                                                      const std::shared_ptr<Job>& job) {
  ProcessOptions options;
  options.executable = git;
  options.arguments = std::move(arguments);
  options.environment = gitEnvironment();
  options.standardInput = ProcessStream::null;
  options.standardOutput = ProcessStream::pipe;
  options.standardError = ProcessStream::null;
  // Whatever git or a wrapper starts ends with the request.
  options.contained = true;
  std::shared_ptr<Process> process;
  {
    // Launching under the lock: a cancel either prevents the launch or finds the process to stop.
    std::lock_guard lock(mutex_);
    if (job->abandoned || job->timedOut) return std::nullopt;
    auto spawned = Process::spawn(options);
    if (!spawned) return std::nullopt;
    process = *spawned;
    job->process = process;
  }
  std::string output = process->readStandardOutputUntilExit();
  RunResult result{process->wait(), std::move(output)};
  // What git (or a wrapper) left running ends with the run.
  process->stopRun(kKillDelay);
  return result;
}

std::shared_ptr<const GitPorcelainStatus> GitStatusProvider::run(const std::string& root, const std::string& scope,
                                                                 const std::shared_ptr<Job>& job) {
  const auto git = executable();
  if (!git) return nullptr;

  // One time limit covers both runs of the job: their processor time, and the clock as a bound.
  std::weak_ptr<GitStatusProvider> weak = weak_from_this();
  auto timer = std::make_shared<DispatchWorkItem>([weak, job] {
    if (auto self = weak.lock()) self->stopForTime(job);
  });
  queue_->asyncAfter(timeout() * kClockBoundFactor, timer);
  lookAtProcessorTimeLater(job);
  struct CancelTimer {
    GitStatusProvider& provider;
    const std::shared_ptr<Job>& job;
    std::shared_ptr<DispatchWorkItem> item;
    ~CancelTimer() {
      item->cancel();
      std::lock_guard lock(provider.mutex_);
      job->finished = true;
    }
  } cancelTimer{*this, job, timer};

  auto listing = runGit(*git,
                        {"-C", root, "config", "-z", "--show-scope", "--name-only", "--get-regexp",
                         GitRefusal::listingPattern()},
                        job);
  if (!listing) return nullptr;
  std::vector<std::string> drivers;
  if (listing->status.succeeded()) {
    auto local = GitRefusal::filterDriversToEmpty(listing->output);
    if (!local) return nullptr;
    drivers = std::move(*local);
  } else if (!(listing->status.exitedNormally() && listing->status.code == 1 && listing->output.empty())) {
    return nullptr;
  }

  auto result = runGit(*git, statusArguments(root, scope, drivers), job);
  if (!result || !result->status.succeeded()) return nullptr;
  const auto* bytes = reinterpret_cast<const std::byte*>(result->output.data());
  return std::make_shared<const GitPorcelainStatus>(
      GitPorcelainStatus::parse(std::span<const std::byte>(bytes, result->output.size())));
}

void GitStatusProvider::stopForTime(const std::shared_ptr<Job>& job) {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(mutex_);
    job->timedOut = true;
    process = job->process;
  }
  if (process && process->isRunning()) process->stopRun(kKillDelay);
}

void GitStatusProvider::lookAtProcessorTimeLater(const std::shared_ptr<Job>& job) {
  const double every = std::min(1.0, timeout() / kProcessorLooksPerLimit);
  std::weak_ptr<GitStatusProvider> weak = weak_from_this();
  queue_->asyncAfter(every, [weak, job] {
    auto self = weak.lock();
    if (!self) return;
    const auto used = self->processorSeconds(job);
    if (!used) return;  // the job has ended, or been stopped
    if (*used >= timeout()) return self->stopForTime(job);
    self->lookAtProcessorTimeLater(job);
  });
}

// The processor time of the job's runs so far; none once it has ended or been stopped. A run's
// time is read while it lives (its cgroup or its program goes with it), so an earlier run counts
// with its last look.
std::optional<double> GitStatusProvider::processorSeconds(const std::shared_ptr<Job>& job) {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(mutex_);
    if (job->finished || job->abandoned || job->timedOut) return std::nullopt;
    process = job->process;
  }
  const auto now = process ? process->runProcessorSeconds() : std::nullopt;
  std::lock_guard lock(mutex_);
  if (process != job->looked) {
    job->processorBefore += job->lookedSeconds;
    job->looked = process;
    job->lookedSeconds = 0;
  }
  if (now) job->lookedSeconds = std::max(job->lookedSeconds, *now);
  return job->processorBefore + job->lookedSeconds;
}

void GitStatusProvider::removeWaiter(const std::string& id, const std::string& key) {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(key);
    if (found == jobs_.end()) return;
    Job& job = *found->second;
    job.waiters.erase(id);
    if (job.waiters.empty()) {
      job.abandoned = true;
      process = job.process;
      // A stopped run answers nobody: a request from now on starts a run of its own.
      jobs_.erase(found);
    }
  }
  if (process && process->isRunning()) process->stopRun(kKillDelay);
}

void GitStatusProvider::invalidate(const std::filesystem::path& directory) {
  const std::string path = standardizedPath(directory).string();
  std::lock_guard lock(mutex_);
  rootCache_.erase(path);
  std::set<std::string> roots;
  for (const auto& [root, entry] : cache_) roots.insert(root);
  for (const auto& [root, date] : lastRun_) roots.insert(root);
  for (const std::string& root : roots) {
    if (!holds(root, path)) continue;
    cache_.erase(root);
    invalidated_.insert(root);
  }
}

void GitStatusProvider::invalidateAll() {
  std::lock_guard lock(mutex_);
  cache_.clear();
  rootCache_.clear();
  lastRun_.clear();
  invalidated_.clear();
}

}  // namespace sorvex
