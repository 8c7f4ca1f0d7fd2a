#include "broker/terminal_confirmer.h"

#include <string>

#include "base/strings.h"
#include "platform/terminal_prompt.h"

namespace corvane::broker {
namespace {

// More than any answer that counts needs; a longer line is No anyway.
constexpr size_t kAnswerLimit = 64;

}  // namespace

bool approvalAnswer(std::string_view line) {
  const std::string word = base::ToLowerASCII(base::TrimSpace(line));
  return word == "y" || word == "yes";
}

bool TerminalConfirmer::Confirm(std::string_view title, std::string_view text) {
  std::string prompt;
  prompt.reserve(title.size() + text.size() + 32);
  prompt.append(title).append("\n\n").append(text).append("\n\nApprove? [y/N] ");
  const std::optional<std::string> answer = platform::AskTerminal(prompt, kAnswerLimit);
  return answer && approvalAnswer(*answer);
}

}  // namespace corvane::broker
