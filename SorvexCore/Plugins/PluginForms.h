#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "SorvexCore/Plugins/FormModel.h"

// The reader of the loose form descriptions that plugin authors write by hand (the "settings" of
// plugin.json): several names per kind, most members optional, defaults filled in. A member of the
// wrong JSON type counts as missing; only what cannot be used is an error, which names its place.
namespace sorvex::PluginForms {

struct FieldError {
  std::string path;     // "fields[2].kind", relative to the object read
  std::string message;  // what is wrong, for the plugin author
  std::string description() const { return path.empty() ? message : path + ": " + message; }
  friend bool operator==(const FieldError&, const FieldError&) = default;
};

// One field description; `path` prefixes error places and names keyless notes.
std::expected<FormField, FieldError> field(const nlohmann::json::object_t& description, std::string_view path);

// A form description with a "fields" list; the title and buttons are used when it names none.
// The first error ends the reading.
std::expected<FormModel, FieldError> model(const nlohmann::json::object_t& description, std::string_view defaultTitle,
                                           std::vector<std::string> buttons);

}  // namespace sorvex::PluginForms
