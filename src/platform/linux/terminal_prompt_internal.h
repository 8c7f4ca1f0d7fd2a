// Internal to the Linux platform layer: the terminal question on any pair of descriptors, for the
// tests' pipes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform::host {

// AskTerminal with the question written to `out` and the answer read from `in` (a terminal;
// neither owned).
std::optional<std::string> AskOn(int in, int out, std::string_view text, size_t limit);

}  // namespace corvane::platform::host
