// One question to the person at this process's controlling terminal: the text is written there
// and one line of answer read back. For the approval broker, whose dialogs on this host are
// terminal prompts.
//
// Blocks the calling thread until a line, the end of input or a failure. Callers serialise their
// prompts; two prompts at once would share the terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// The line typed after `text` (without its line end, at most `limit` bytes kept, the rest read
// and dropped); nothing when the process has no controlling terminal, on a read or write failure,
// or when the input ends before any byte of a line.
std::optional<std::string> AskTerminal(std::string_view text, size_t limit);

}  // namespace corvane::platform
