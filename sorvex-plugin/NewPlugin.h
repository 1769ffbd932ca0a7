#pragma once

#include <string>
#include <string_view>

#include "sorvex-plugin/Options.h"

namespace sorvex::plugintool {

// The `new` sub-command: creates a plugin folder with plugin.json, the entry file from a template,
// a help page and, for Python plugins, the files that set up the plugin's own .venv. Prints four
// lines and returns; any failure ends the process with status 1.
void newPlugin(const Options& options);

// The plugin id made from a name: lower-cased, every run of characters other than ASCII letters
// and digits turned into one "-", no "-" at either end, at most 40 characters; "my-plugin" when
// fewer than 2 characters remain.
std::string slug(std::string_view name);

}  // namespace sorvex::plugintool
