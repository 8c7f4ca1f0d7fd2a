// The approval dialog on this host: each page is a question on the broker's controlling
// terminal, answered Yes only by typing "y" or "yes". Holds no state; the handler shows one
// sequence at a time.
#pragma once

#include <string_view>

#include "broker/handler.h"

namespace corvane::broker {

class TerminalConfirmer final : public Confirmer {
 public:
  // The title, the page, then "Approve? [y/N] ". No terminal, the end of input or a failure is No.
  bool Confirm(std::string_view title, std::string_view text) override;
};

// True only for "y" or "yes", in any letter case, with surrounding white space ignored.
bool approvalAnswer(std::string_view line);

}  // namespace corvane::broker
