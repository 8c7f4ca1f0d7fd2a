// The approval dialog on this host: each page is a question on the broker's controlling
// terminal, answered Yes only by typing the short random code shown with that question. A program
// of the same account can write to the terminal but cannot know the code before it is shown, and
// whatever it queued before the question is discarded (platform/terminal_prompt.h), so neither a
// blind nor a queued answer approves. Holds no state between calls; the handler shows one
// sequence at a time.
#pragma once

#include <string>
#include <string_view>

#include "broker/handler.h"

namespace corvane::broker {

// How many characters an approval code has, each one of 32.
inline constexpr size_t kApprovalCodeLength = 6;
// Ends the question; the answer is typed after it.
inline constexpr std::string_view kApprovalPrompt =
    "Type the code to approve; anything else declines: ";

class TerminalConfirmer final : public Confirmer {
 public:
  // On the controlling terminal, or on the terminal device `device` when one is named.
  explicit TerminalConfirmer(std::string device = {}) : device_(std::move(device)) {}

  // The title, the page, "Approval code: " and a fresh code on a line of its own, then
  // kApprovalPrompt. The title and the page are shown as base::Visible does with line breaks and
  // direction marks (their line feeds and tabs kept, every control, noncharacter, direction mark
  // and invalid byte as an escape), whatever text they are given. No terminal, waiting input, the
  // end of input, a failure to make a code or any other failure is No.
  bool Confirm(std::string_view title, std::string_view text) override;

 private:
  std::string device_;
};

// True only when `line`, surrounding white space ignored, is `code` in any letter case.
bool approvalAnswer(std::string_view line, std::string_view code);

}  // namespace corvane::broker
