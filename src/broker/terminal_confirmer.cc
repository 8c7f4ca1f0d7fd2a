#include "broker/terminal_confirmer.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "platform/random.h"
#include "platform/terminal_prompt.h"

namespace corvane::broker {
namespace {

// More than any answer that counts needs; a longer line is No anyway.
constexpr size_t kAnswerLimit = 64;
// 32 characters, none easily taken for another (no I, O, 0 or 1), so each random byte gives one
// character without bias.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static_assert(kCodeAlphabet.size() == 32);

std::optional<std::string> NewApprovalCode() {
  std::array<uint8_t, kApprovalCodeLength> random{};
  if (!platform::RandomBytes(random)) return std::nullopt;
  std::string code;
  for (uint8_t b : random) code.push_back(kCodeAlphabet[b % kCodeAlphabet.size()]);
  return code;
}

}  // namespace

bool approvalAnswer(std::string_view line, std::string_view code) {
  return !code.empty() && base::ToLowerASCII(base::TrimSpace(line)) == base::ToLowerASCII(code);
}

bool TerminalConfirmer::Confirm(std::string_view title, std::string_view text) {
  std::optional<std::string> code = NewApprovalCode();
  if (!code) return false;
  // The title and the page can carry a proposal's or another account's text: whatever a terminal
  // would obey, or that could make one name read as another, is shown as an escape. Their line
  // feeds and tabs are the page's own layout and stay; the code and the prompt are ours.
  constexpr base::VisibleOptions kShown{.line_breaks = true, .direction = true};
  std::string prompt;
  prompt.reserve(title.size() + text.size() + 96);
  base::AppendVisible(prompt, title, kShown);
  prompt.append("\n\n");
  base::AppendVisible(prompt, text, kShown);
  prompt.append("\n\nApproval code: ").append(*code).append("\n").append(kApprovalPrompt);
  const std::optional<std::string> answer = platform::AskTerminal(prompt, kAnswerLimit, device_);
  return answer && approvalAnswer(*answer, *code);
}

}  // namespace corvane::broker
