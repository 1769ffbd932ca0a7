#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvex::testing {

// A test that needs a process of its own (one that sees process-wide state as a fresh program
// does, or one that mounts, so that neither what it mounts nor a failure half-way leaks into the
// machine) runs again in a child of its program:
//
//   if (!inSeparateRun()) {
//     switch (runSeparately()) { ... }
//     return;
//   }
//   ... the test ...

// Whether this program is that child.
bool inSeparateRun();

enum class SeparateRun { passed, failed, unavailable };
enum class Mounts { shared, ownNamespace, ownUserNamespace };
// Runs the current test alone in such a child and waits for it; its output goes where this
// program's goes. With `ownNamespace` the child has a mount namespace of its own whose mounts
// stay private to it; with `ownUserNamespace` a user namespace of its own, whose root it is (as
// our user) and whose limits, such as the inotify watches', are its to set; `unavailable`: there
// is no right to one here.
SeparateRun runSeparately(Mounts mounts = Mounts::shared);

// What a separate run's wait status says.
SeparateRun separateOutcome(int status);

// A separate run that does a test's work while the test watches it from outside: started and left
// running, so that the test can kill it mid-way (a crash test) or take its reports as they come.
// The work runs library code, so it belongs in a fresh program: a fork child of a threaded program
// may wait for ever on a lock (the allocator's among them) that another thread held at the fork.
// The child runs the current test again; the test's worker half finds what to work on in the
// values the test passed and writes its reports to separateReports():
//
//   if (inSeparateRun()) {
//     ... the work on separateValue("FILE"), each step reported to separateReports() ...
//     return;
//   }
//   ... make the file ...
//   SeparateWorker worker({{"FILE", file}});
//   ... worker.read(&step, sizeof step) ...; worker.kill();
class SeparateWorker {
 public:
  // Values are variables of the worker's environment, read there with separateValue. With a
  // `work` named, the worker runs that registered work instead of the test (see below).
  explicit SeparateWorker(const std::vector<std::pair<std::string, std::string>>& values = {},
                          Mounts mounts = Mounts::shared, std::string_view work = {});
  SeparateWorker(const SeparateWorker&) = delete;
  SeparateWorker& operator=(const SeparateWorker&) = delete;
  // Ends a worker not yet waited for (SIGKILL), so that none outlives its test.
  ~SeparateWorker();

  // False when no process could be made.
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Exactly `size` bytes of the worker's reports; false when it ended (or closed them) first.
  bool read(void* data, std::size_t size);
  // Ends it with SIGKILL if it still runs, then waits; the wait status.
  int kill();
  // Waits for its end; the wait status, the same on every call.
  int wait();

 private:
  pid_t pid_ = -1;
  int reports_ = -1;  // the read end
  bool waited_ = false;
  int status_ = 0;
};

// Work that more than one test hands to a worker (a helper's, such as a run cut at a given call):
// registered under a name when the program starts, and run, in a worker started with that name,
// before any test, in place of the tests; its result is the worker's exit status.
using SeparateWork = int (*)();
bool registerSeparateWork(std::string_view name, SeparateWork work);

// In a worker: a value the test passed ("" when it passed none of that name), and the descriptor
// its reports go to.
std::string separateValue(std::string_view name);
int separateReports();

}  // namespace sorvex::testing
