#include "SorvexCore/Integrations/GitRefusal.h"

#include <algorithm>

namespace sorvex {

const std::vector<GitRefusal>& GitRefusal::all() {
  static const std::vector<GitRefusal> refusals{
      // A status that refreshes the index writes it, which runs post-index-change wherever
      // core.hooksPath puts the hooks; without optional locks it writes nothing.
      {.vector = "hooks", .options = {"--no-optional-locks"}, .environment = {{"GIT_OPTIONAL_LOCKS", "0"}}},
      // A monitor program, also one an included file names.
      {.vector = "fsmonitor", .options = {"-c", "core.fsmonitor=false"}},
      // The clean and process filters of the repository's own configuration are emptied; the user's
      // global and system ones (Git LFS, say) stay.
      {.vector = "filters", .listedKeys = "filter\\..*"},
      // A nested status in each submodule, with the submodule's own monitor and filters; comparing
      // commits only runs none.
      {.vector = "submodules", .statusOptions = {"--ignore-submodules=dirty"}},
      // A repository with a promisor remote (a partial clone declares one) lacking an object starts
      // `git fetch`, whose transport runs a command of the repository's choosing. Such a repository
      // gets no status; the variable forbids the fetch itself from git 2.45 on.
      {.vector = "lazy-fetch",
       .environment = {{"GIT_NO_LAZY_FETCH", "1"}},
       .listedKeys = "extensions\\.partialclone|remote\\..*\\.promisor"},
      // Whatever still reaches a transport: an empty allow-list refuses every protocol (file,
      // ssh, git, ext::, remote helpers) before its program starts, whatever protocol.*.allow says,
      // so no upload-pack, core.sshCommand or core.gitProxy runs. "-c protocol.allow=never" would
      // lose to the repository's own protocol.<name>.allow.
      {.vector = "transports", .environment = {{"GIT_ALLOW_PROTOCOL", ""}}},
  };
  return refusals;
}

std::string GitRefusal::listingPattern() {
  std::string pattern = "^(";
  for (const GitRefusal& refusal : all()) {
    if (refusal.listedKeys.empty()) continue;
    if (pattern.size() > 2) pattern += '|';
    pattern += refusal.listedKeys;
  }
  return pattern + ")$";
}

std::optional<std::vector<std::string>> GitRefusal::filterDriversToEmpty(std::string_view listing) {
  std::vector<std::string> drivers;
  std::vector<std::string_view> fields;
  for (std::size_t position = 0; position < listing.size();) {
    std::size_t end = listing.find('\0', position);
    if (end == std::string_view::npos) end = listing.size();
    fields.push_back(listing.substr(position, end - position));
    position = end + 1;
  }
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string_view scope = fields[i];
    const std::string_view key = fields[i + 1];
    // "filter.<name>.<variable>"; the name may itself hold dots. Every other key listed names a
    // promisor remote or a partial clone.
    constexpr std::string_view kSection = "filter.";
    if (!key.starts_with(kSection)) return std::nullopt;
    if (scope != "local" && scope != "worktree") continue;
    const std::size_t lastDot = key.rfind('.');
    if (lastDot == std::string_view::npos || lastDot < kSection.size()) continue;
    const std::string name(key.substr(kSection.size(), lastDot - kSection.size()));
    // git reads "-c key=value" up to the first "=": such a name cannot be emptied.
    if (name.find('=') != std::string::npos) return std::nullopt;
    if (std::find(drivers.begin(), drivers.end(), name) == drivers.end()) drivers.push_back(name);
  }
  return drivers;
}

}  // namespace sorvex
