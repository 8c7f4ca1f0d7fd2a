/*
 * Turns review items into the texts of the approval dialog. Items are cleaned by Sanitize and
 * grouped by paginate; reviewRefusal measures the cleaned result, and ConfirmationPages asks it
 * first and lays out pages only when it has no objection. Limits therefore apply to the characters
 * that are shown, not to the raw input. No state is kept between calls, so the check and the
 * layout paginate the same items to the same pages.
 */
#include "broker/pages.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace corvane::broker {
namespace {

bool hidden(char32_t r) {
  return base::ControlRune(r) || r == 0x061C || r == 0x200E || r == 0x200F ||
         r == 0x2028 || r == 0x2029 || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

ipc::Response refusal(std::string message) {
  return ipc::Response{
      .ok = false, .code = "review-limit", .message = std::move(message), .data = std::nullopt};
}

}  // namespace

std::string Sanitize(std::string_view text) {
  std::string out;
  // Enough for the whole result: a replaced character or invalid byte adds at most one byte, and
  // the rest is copied as it is.
  out.reserve(text.size());
  bool in_invalid_run = false;
  while (!text.empty()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(text, size);
    // A replacement character written out takes three bytes; one byte means an invalid sequence.
    const bool invalid = r == base::kReplacementRune && size == 1;
    if (invalid) {
      if (!in_invalid_run) out.push_back('?');
    } else if (hidden(r)) {
      // One space for each such character, without merging neighbours, so a line's character count
      // is not changed by this step.
      out.push_back(' ');
    } else {
      out.append(text.substr(0, size));
    }
    in_invalid_run = invalid;
    text.remove_prefix(size);
  }
  return out;
}

std::vector<std::vector<std::string>> paginate(const std::vector<std::string>& items) {
  std::vector<std::vector<std::string>> pages;
  std::vector<std::string> page;
  size_t chars = 0;
  for (const std::string& item : items) {
    std::string line = Sanitize(item);
    const size_t n = base::RuneCount(line);
    // The test for an empty page lets an overlong line through alone and avoids pushing an empty
    // page. Four lines of 600 characters make 2400; a fifth would make 3000, over 2600, and starts
    // a new page. The "- " marks and line ends are not counted.
    if (!page.empty() && (page.size() >= kMaxPageLines || chars + n > kMaxPageChars)) {
      pages.push_back(std::move(page));
      // A moved-from vector has unspecified contents; clearing it makes it usable for the next
      // page.
      page.clear();
      chars = 0;
    }
    page.push_back(std::move(line));
    chars += n;
  }
  if (!page.empty()) pages.push_back(std::move(page));
  return pages;
}

std::optional<ipc::Response> reviewRefusal(const std::vector<std::string>& items) {
  if (items.empty()) return refusal("the security-sensitive change could not be described safely");
  // Line length is checked before the page count, so a review that breaks both limits is told
  // about the long line.
  for (const std::string& item : items) {
    if (base::RuneCount(Sanitize(item)) > kMaxLineChars) {
      return refusal(
          "a security-sensitive target is too long to display completely; shorten or split the "
          "change and retry");
    }
  }
  if (paginate(items).size() > kMaxPages) {
    return refusal(
        "too many security-sensitive changes to review safely at once; split the configuration "
        "change and retry");
  }
  return std::nullopt;
}

std::vector<std::string> ConfirmationPages(const std::vector<std::string>& items) {
  if (reviewRefusal(items)) {
    return {
        "This request contains too many security-sensitive changes to review safely. Do not "
        "approve it; split the change and retry."};
  }
  const std::vector<std::vector<std::string>> pages = paginate(items);
  // Between 1 and kMaxPages here: the refusal above has dealt with empty and oversized reviews,
  // and even an empty string takes up a line.
  const size_t n = pages.size();
  // Counts the whole review, not the page: 13 items read "these 13 administrator changes" on both
  // of their pages.
  const std::string subject = items.size() == 1
                                  ? std::string("this administrator change")
                                  : fmt::format("these {} administrator changes", items.size());
  std::vector<std::string> texts;
  texts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string text =
        n == 1 ? fmt::format("The Corvane Agent app is asking to make {}:\n\n", subject)
               : fmt::format("The Corvane Agent app is asking to make {} (part {} of {}):\n\n",
                             subject, i + 1, n);
    for (const std::string& line : pages[i]) {
      text += "- ";
      text += line;
      text += '\n';
    }
    if (n == 1) {
      text += "\nApprove only if you just made these changes.";
    } else if (i + 1 < n) {
      text +=
          "\nNothing is changed until you approve every part. Approve only if you just made these "
          "changes.";
    } else {
      text +=
          "\nThis is the last part; approving it applies all of them. Approve only if you just "
          "made these changes.";
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace corvane::broker
