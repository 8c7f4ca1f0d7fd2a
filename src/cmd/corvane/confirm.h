// A Yes/No question on the terminal, for commands that change what this machine trusts or runs.
#pragma once

#include <ostream>
#include <string_view>

#include "platform/console.h"

namespace corvane::cli {

// Asks `prompt` (no line feed) on `err` and reads one line of at most 4096 bytes from `in`; true
// only for "y" or "yes" in any letter case, blanks around it ignored. Answers No at once, without
// a prompt, unless `in` is an interactive terminal, so a script's redirected input never agrees.
bool confirmOnTerminal(platform::StandardInput& in, std::ostream& err, std::string_view prompt);

}  // namespace corvane::cli
