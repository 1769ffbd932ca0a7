#pragma once

#include <string>
#include <string_view>

namespace sorvex {

// The file name under which a catalogue stores a named theme or keyboard profile: letters, marks
// and digits of any script, spaces, "-" and "_" kept, every other scalar one "-", spaces "-",
// lower-cased, ".json" appended ("My Keys/2" gives "my-keys-2.json"). The same name always gives
// the same file name, and no name can leave the folder: "/", "." and NUL never survive.
std::string catalogFileName(std::string_view name);

}  // namespace sorvex
