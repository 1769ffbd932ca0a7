#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "SorvexCore/Scripting/PythonExecResult.h"
#include "SorvexCore/Scripting/ShellSession.h"
#include "SorvexCore/Scripting/UserScript.h"

namespace sorvex {

class PythonSession;

// The user's own scripts in the "Scripts" folder of the support folder: listed with their
// headers, run on request (Python in the long-lived session, shell scripts in the shell session).
// Used from one queue; no lock.
class ScriptLibrary {
 public:
  struct Failure {
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
  };
  // The end of one run.
  using RunOutcome = std::variant<PythonExecResult, ShellRunResult, Failure>;
  using OutputHandler = std::function<void(std::string text, bool isStandardError)>;
  using Completion = std::function<void(RunOutcome)>;

  // "Scripts" in the support folder; reading it creates nothing.
  static std::filesystem::path defaultDirectory();

  // Creates the folder when missing and lists it.
  explicit ScriptLibrary(std::filesystem::path directory);

  const std::filesystem::path& directory() const { return directory_; }
  const std::vector<UserScript>& scripts() const { return scripts_; }

  // Lists the folder again: its visible entries with a script extension, sorted by name as a
  // file browser sorts. Only regular files are read for a header.
  const std::vector<UserScript>& reload();
  std::optional<UserScript> script(std::string_view named) const;

  // Runs a script in `directory`. Output pieces and then the outcome (once) arrive on the main
  // queue. Returns the run of a shell script, none for a Python one (cancelled through its
  // session).
  std::shared_ptr<ShellRun> run(const UserScript& script, const std::filesystem::path& directory,
                                const std::shared_ptr<PythonSession>& python, ShellSession& shell, OutputHandler output,
                                Completion completion);

 private:
  const std::filesystem::path directory_;
  std::vector<UserScript> scripts_;
};

}  // namespace sorvex
