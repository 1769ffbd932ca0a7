#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "SorvexCore/Integrations/GitStatusSource.h"
#include "SorvexCore/Platform/Date.h"

namespace sorvex {

class DispatchQueue;

// Answers the git state of folders from one shared, cached, time-limited git run per repository
// and folder. git runs on the concurrent queue "sorvex.git"; completions run on the main queue.
//
// git never starts a program that the repository's own files name: every run carries the options
// and variables of `GitRefusal::all()`, and a repository whose configuration a refusal cannot
// undo (a partial clone, say) gets no status.
class GitStatusProvider final : public GitStatusSource, public std::enable_shared_from_this<GitStatusProvider> {
 public:
  // The process-wide provider, which finds git on first use.
  static const std::shared_ptr<GitStatusProvider>& shared();
  // A provider that runs `executable` unchecked, or finds git on first use when none is given.
  static std::shared_ptr<GitStatusProvider> make(std::optional<std::filesystem::path> executable = std::nullopt);

  // How long a result serves (and the least spacing of runs after an invalidation), and how much
  // processor time a run may use: 2 and 15 seconds; a run is stopped as well once four times its
  // limit has passed on the clock. Read at each use.
  static double ttl();
  static void setTTL(double seconds);
  static double timeout();
  static void setTimeout(double seconds);

  // "/usr/bin/git" when executable, else the first "git" on PATH.
  static std::optional<std::filesystem::path> locateGit();
  // The repository root holding `path` (a standardised absolute path): the nearest folder with a
  // ".git" entry of any kind. None inside git's own data.
  static std::optional<std::string> findRoot(std::string_view path);

  // Whether the repository rooted at `root` holds the folder `path` (both standardised): the root
  // itself and what lies below "root/"; a root of "/" holds every absolute path.
  static bool holds(std::string_view root, std::string_view path);

  // The arguments of the status run: every refusal's options, and the repository's own filter
  // drivers emptied.
  static std::vector<std::string> statusArguments(const std::string& root, const std::string& scope,
                                                  const std::vector<std::string>& filterDrivers);

  ~GitStatusProvider() override;

  std::shared_ptr<GitRequest> status(const std::filesystem::path& folder, Completion completion) override;
  void invalidate(const std::filesystem::path& directory) override;
  void invalidateAll();

  struct Job;

 private:
  struct Private {};

 public:
  GitStatusProvider(Private, std::optional<std::filesystem::path> executable);

 private:
  using Finish = std::function<void(std::optional<GitDirectoryStatus>)>;
  struct CacheEntry {
    Date date;
    std::string scope;  // the relative folder the run covered; "" for the whole repository
    std::shared_ptr<const GitPorcelainStatus> status;
  };

  std::optional<std::filesystem::path> executable();
  std::optional<std::string> root(const std::string& path);
  void start(const std::shared_ptr<GitRequest>& request, const std::filesystem::path& directory, Finish finish);
  std::shared_ptr<const GitPorcelainStatus> run(const std::string& root, const std::string& scope,
                                        const std::shared_ptr<Job>& job);
  // Runs one git command for the job: launched under the lock unless the job has stopped.
  struct RunResult;
  std::optional<RunResult> runGit(const std::filesystem::path& git, std::vector<std::string> arguments,
                                  const std::shared_ptr<Job>& job);
  void removeWaiter(const std::string& id, const std::string& key);
  // The run limit: stops the job's git, and any later run of it.
  void stopForTime(const std::shared_ptr<Job>& job);
  void lookAtProcessorTimeLater(const std::shared_ptr<Job>& job);
  std::optional<double> processorSeconds(const std::shared_ptr<Job>& job);

  const std::optional<std::filesystem::path> executableOverride_;
  const std::shared_ptr<DispatchQueue> queue_;

  std::mutex mutex_;
  // Unresolved (monostate), or resolved to a path or to none.
  std::variant<std::monostate, std::optional<std::filesystem::path>> resolvedExecutable_;
  std::map<std::string, std::string> rootCache_;  // "" means: not in a repository
  std::map<std::string, CacheEntry> cache_;
  std::map<std::string, Date> lastRun_;
  std::set<std::string> invalidated_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
};

}  // namespace sorvex
