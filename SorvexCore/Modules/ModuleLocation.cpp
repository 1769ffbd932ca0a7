/*
 * Builds a module's location, deriving an identifier from its path when none is given, and hashes
 * it over all the fields its equality compares.
 */
#include "SorvexCore/Modules/ModuleLocation.h"

#include "SorvexCore/Foundation/HashCombine.h"

namespace sorvex {

namespace {

// A folder URL's path without its trailing separator, as its path text reads.
std::string pathText(const std::filesystem::path& url) {
  // The size test keeps the root "/" whole, while "/srv/docs//" becomes "/srv/docs".
  std::string path = url.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// The fallback id reads this->url because the parameter of that name has been moved from by then.
// It relies on url being declared before id, as members are initialised in declaration order.
ModuleLocation::ModuleLocation(std::string title, std::filesystem::path url, std::string symbol, bool isMissing,
                               std::optional<std::string> id, std::optional<std::string> tooltip,
                               std::optional<CommandID> command, std::optional<std::string> helpTopic)
    : title(std::move(title)),
      url(std::move(url)),
      symbol(std::move(symbol)),
      isMissing(isMissing),
      id(id ? std::move(*id) : pathText(this->url)),
      tooltip(std::move(tooltip)),
      command(std::move(command)),
      helpTopic(std::move(helpTopic)) {}

std::size_t ModuleLocation::hash() const {
  std::size_t seed = std::hash<std::string>()(title);
  hashCombine(seed, std::filesystem::hash_value(url));
  hashCombine(seed, std::hash<std::string>()(symbol));
  hashCombine(seed, isMissing);
  hashCombine(seed, std::hash<std::string>()(id));
  hashCombine(seed, hashOptionalText(tooltip));
  // Adding 1 keeps a command whose hash is 0 apart from an absent one.
  hashCombine(seed, command ? std::hash<CommandID>()(*command) + 1 : 0);
  hashCombine(seed, hashOptionalText(helpTopic));
  return seed;
}

}  // namespace sorvex
