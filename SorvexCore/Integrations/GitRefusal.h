#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvex {

// One way the files of a repository (a downloaded archive is enough) could make `git status` start
// a program, and how every status run refuses it. A "-c" setting beats every configuration file,
// included ones too, and GIT_ALLOW_PROTOCOL beats every setting; what neither can undo is found by
// listing the configuration before the run.
struct GitRefusal {
  // A short name; each has a test that plants it, with plain git as the control that runs it.
  std::string_view vector;
  std::vector<std::string_view> options;        // git's own, before its command
  std::vector<std::string_view> statusOptions;  // the status command's
  std::vector<std::pair<std::string_view, std::string_view>> environment;
  // Configuration keys (an extended regular expression over git's canonical keys) that the listing
  // before the run asks for; `filterDriversToEmpty` says what a key found means.
  std::string_view listedKeys;

  // Every refused way, the one list of them; it lives as long as the program.
  static const std::vector<GitRefusal>& all();

  // The pattern that lists every refusal's keys at once.
  static std::string listingPattern();

  // The drivers of the repository's own (local or worktree) filters, which the run empties, from
  // the NUL-separated "scope, key" pairs of `git config -z --show-scope --name-only --get-regexp`
  // with `listingPattern()`. None when git must not run a status at all: a promisor remote or a
  // partial clone in any scope (git would fetch what the repository lacks, through a transport
  // and with a fetch of the repository's choosing), or a driver name that "-c" cannot name.
  static std::optional<std::vector<std::string>> filterDriversToEmpty(std::string_view listing);
};

}  // namespace sorvex
