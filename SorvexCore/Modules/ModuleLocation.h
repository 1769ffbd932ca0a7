#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "SorvexCore/Commands/CommandID.h"

namespace sorvex {

// A place a module offers the user.
struct ModuleLocation {
  std::string title;
  std::filesystem::path url;
  std::string symbol;  // the symbol image shown with it
  bool isMissing;      // not reachable at the moment
  std::string id;      // defaults to the url's path
  std::optional<std::string> tooltip;
  std::optional<CommandID> command;
  std::optional<std::string> helpTopic;

  ModuleLocation(std::string title, std::filesystem::path url, std::string symbol, bool isMissing,
                 std::optional<std::string> id = std::nullopt, std::optional<std::string> tooltip = std::nullopt,
                 std::optional<CommandID> command = std::nullopt, std::optional<std::string> helpTopic = std::nullopt);

  friend bool operator==(const ModuleLocation&, const ModuleLocation&) = default;
  std::size_t hash() const;
};

// The application-side source of a module's locations; the core stores it and hands it on.
class LocationSource {
 public:
  virtual ~LocationSource() = default;
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::ModuleLocation> {
  std::size_t operator()(const sorvex::ModuleLocation& value) const noexcept { return value.hash(); }
};
