#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sorvex {

// One python3 interpreter that was found and probed.
struct PythonInterpreter {
  std::string path;                   // absolute, "~" expanded
  std::vector<std::int64_t> version;  // as the interpreter reported it, at least major and minor
  std::string source;                 // where it was found ("Homebrew", "pyenv 3.12.1", ...)

  const std::string& id() const { return path; }
  std::string versionString() const;  // "3.12.1"
  std::string displayName() const;    // "Python 3.12.1 (Homebrew)"

  friend bool operator==(const PythonInterpreter&, const PythonInterpreter&) = default;
  std::size_t hash() const;
};

// JSON: {"path", "version" (array of integers), "source"}, all required.
void to_json(nlohmann::json& node, const PythonInterpreter& interpreter);
void from_json(const nlohmann::json& node, PythonInterpreter& interpreter);

// Finds the python3 interpreters of this user in a fixed order of sources (the one the user most
// likely means first) and checks each by running it once for its version.
class PythonInterpreterLocator {
 public:
  struct Candidate {
    std::string path;
    std::string source;
    friend bool operator==(const Candidate&, const Candidate&) = default;
  };

  // `environment` is consulted only for VIRTUAL_ENV, PYENV_ROOT and PATH; probes run with the
  // environment of this process. Without `homeFolder` the user database's home folder is used,
  // whatever $HOME says.
  explicit PythonInterpreterLocator(std::map<std::string, std::string> environment,
                                    std::optional<std::filesystem::path> homeFolder = std::nullopt);

  std::vector<std::int64_t> minimumVersion{3, 9};
  double probeTimeout = 3.0;  // seconds from the child's launch
  std::map<std::string, std::string> environment;
  std::filesystem::path homeFolder;

  // Existing executable files in the order of preference, each path once; nothing is run but the
  // developer-tools check.
  std::vector<Candidate> candidates(const std::optional<std::string>& userConfigured = std::nullopt) const;
  // Runs the interpreter once; its version, or none (no start, a non-zero exit, other output, or
  // still running at the deadline: then it is killed and abandoned).
  std::optional<std::vector<std::int64_t>> probe(const std::string& path) const;
  bool satisfiesMinimum(const std::vector<std::int64_t>& version) const;

  // Probes every candidate in parallel; the completion runs once, on the main queue, with the
  // accepted interpreters in candidate order.
  void locate(const std::optional<std::string>& userConfigured,
              std::function<void(std::vector<PythonInterpreter>)> completion) const;
  // The same, waiting for the result.
  std::vector<PythonInterpreter> locateSync(const std::optional<std::string>& userConfigured = std::nullopt) const;

  // Whether Apple's command line developer tools are installed ("/usr/bin/xcode-select -p" exits 0).
  static bool commandLineToolsInstalled();
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::PythonInterpreter> {
  std::size_t operator()(const sorvex::PythonInterpreter& value) const { return value.hash(); }
};
