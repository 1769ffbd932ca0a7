#pragma once

// The start of a stand-in for a user's shell (a script, so it never sees its argument zero): it
// takes a command line the way every shell does ("-c", then the line as $2) and refuses "-lc" as
// tcsh does.
namespace sorvex::testing {

inline constexpr const char* kRefusesCombinedOptions =
    "case \"$1\" in -c) ;; *) echo \"Unknown option: \\`$1'\" >&2; exit 1 ;; esac\n";

}  // namespace sorvex::testing
