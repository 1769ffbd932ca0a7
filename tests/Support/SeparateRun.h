#pragma once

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

}  // namespace sorvex::testing
