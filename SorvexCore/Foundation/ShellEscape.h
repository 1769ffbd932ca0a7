#pragma once

#include <string>
#include <string_view>

namespace sorvex {

// Quotes one argument so that a POSIX shell (sh, bash, zsh) reads it back as exactly that word.
// The empty text gives "''". A text made only of letters, marks and digits of any script and the
// characters - _ . / + @ : = stays as it is, unless it holds a "~" or begins with "=" (tilde and
// "=" expansion); anything else is wrapped in single quotes with each "'" written as '\''.
// The bytes are kept as they are, ill-formed UTF-8 included (it is quoted). A NUL byte cannot
// travel in a command line at all; it is kept, and the caller must not hand such text to a shell.
std::string shellEscape(std::string_view text);

// The text in single quotes, each "'" written as '\'': what every POSIX shell reads back as it is.
std::string singleQuoted(std::string_view text);

}  // namespace sorvex
