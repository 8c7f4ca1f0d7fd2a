// The approval dialog's pages: review lines cleaned of line breaks and direction changes, bounded
// per line, per page and per review, and laid out as the Yes/No pages the administrator answers.
// A review that cannot be shown whole is refused, never cut. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/message.h"

namespace corvane::broker {

// The title of every page.
inline constexpr std::string_view kDialogTitle = "Corvane Agent - administrator approval";

inline constexpr size_t kMaxLineChars = 600;
inline constexpr size_t kMaxPageLines = 12;
inline constexpr size_t kMaxPageChars = 2600;
inline constexpr size_t kMaxPages = 5;

// Valid UTF-8 without control characters, line or paragraph separators and direction marks,
// embeddings, overrides and isolates: each of those becomes a space, and each run of invalid bytes
// one "?".
std::string Sanitize(std::string_view text);

// The cleaned lines in pages of at most kMaxPageLines lines and kMaxPageChars characters (a
// longer single line stands alone).
std::vector<std::vector<std::string>> paginate(const std::vector<std::string>& items);

// The "review-limit" refusal of a review that cannot be shown whole (none, a line over
// kMaxLineChars after cleaning, more than kMaxPages pages); nothing when it can.
std::optional<ipc::Response> reviewRefusal(const std::vector<std::string>& items);

// The text of each page: header, the lines as "- " entries, trailer. A refused review gives the
// one page that tells the administrator not to approve.
std::vector<std::string> ConfirmationPages(const std::vector<std::string>& items);

}  // namespace corvane::broker
