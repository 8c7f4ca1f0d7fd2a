// One question to the person at a terminal: the text is written there and one line of answer read
// back. For the approval broker, whose dialogs on this host are terminal prompts.
//
// Only a line typed after the question is an answer: whatever was already waiting on the terminal
// (queued by another program of the same account, or typed ahead) is discarded unread, and its
// presence turns the question down without asking it.
//
// Blocks the calling thread until a line, the end of input or a failure. Callers serialise their
// prompts; two prompts at once would share the terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// Written instead of the question when input was already waiting.
inline constexpr std::string_view kTypedAheadNotice =
    "Input typed before the question was discarded; the question was not asked.\n";

// The line typed after `text` (without its line end, at most `limit` bytes kept, the rest read
// and dropped), on this process's controlling terminal, or on the terminal device at `device`
// when one is named. Nothing when there is no such terminal or `device` is not a terminal, on a
// read or write failure, when the input ends before any byte of a line, or when input was
// already waiting (then kTypedAheadNotice is written and the input discarded).
std::optional<std::string> AskTerminal(std::string_view text, size_t limit,
                                       std::string_view device = {});

}  // namespace corvane::platform
