/*
 * Checks the comparison of a typed line with the code on its own, then the whole question on a
 * pseudo-terminal. Confirm blocks until it is answered, so it runs on a second thread while the
 * test body waits for the prompt, reads the random code off the screen, types a line and collects
 * the result.
 */
#include "broker/terminal_confirmer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "base/format.h"
#include "platform/terminal_prompt.h"
#include "platform/test_support.h"

namespace corvane::broker {
namespace {

// An upper limit and not a delay: a wait on the result returns as soon as Confirm does.
constexpr base::Duration kConfirmPatience = std::chrono::seconds(30);

TEST(TerminalConfirmerTest, OnlyTheCodeApproves) {
  // White space is dropped only at the ends: " K7QX2M \r" becomes the code, while "K7Q X2M" keeps
  // its inner space and is refused.
  const struct {
    const char* typed;
    bool yes;
  } cases[] = {
      {"K7QX2M", true}, {"k7qx2m", true}, {" K7QX2M \r", true}, {"y", false},       {"yes", false},
      {"", false},      {"K7QX2", false}, {"K7QX2MM", false},   {"K7Q X2M", false},
  };
  for (const auto& c : cases) EXPECT_EQ(approvalAnswer(c.typed, "K7QX2M"), c.yes) << c.typed;
  // An empty line would equal an empty code, so approvalAnswer has to refuse an empty code before
  // it compares.
  EXPECT_FALSE(approvalAnswer("", ""));
}

// The code shown on `screen` after "Approval code: ", or "".
std::string ShownCode(const std::string& screen) {
  constexpr std::string_view kLabel = "Approval code: ";
  const size_t at = screen.find(kLabel);
  if (at == std::string::npos) return "";
  // Gives fewer than 6 characters when the text ends early, which callers can tell by the size.
  // Confirm writes the prompt after the code, so a screen that already shows the prompt holds the
  // whole code.
  return screen.substr(at + kLabel.size(), kApprovalCodeLength);
}

TEST(TerminalConfirmerTest, OnAPseudoTerminal) {
  // kQueuedYes types before the question is asked, the other three after the prompt is on the
  // screen.
  enum class Typed { kQueuedYes, kShownCode, kWrongCode, kYes };
  for (Typed typed : {Typed::kQueuedYes, Typed::kShownCode, Typed::kWrongCode, Typed::kYes}) {
    SCOPED_TRACE(static_cast<int>(typed));
    // A new terminal for each round, so that no text or input is left over from the one before.
    auto terminal = platform::testing::PseudoTerminal::Open();
    ASSERT_TRUE(terminal) << terminal.error().message();
    auto device = (*terminal)->ConsolePath();
    ASSERT_TRUE(device);
    // Queued before the question, as another program of the same account could.
    if (typed == Typed::kQueuedYes) {
      ASSERT_TRUE((*terminal)->Type("y\n"));
    }
    TerminalConfirmer confirmer(*device);
    auto confirmed =
        std::async(std::launch::async, [&] { return confirmer.Confirm("Title", "- change"); });
    if (typed == Typed::kQueuedYes) {
      // Nothing more is typed in this round: the waiting input alone has to make Confirm return
      // No.
      ASSERT_EQ(confirmed.wait_for(kConfirmPatience.Chrono()), std::future_status::ready);
      EXPECT_FALSE(confirmed.get());
      auto shown = (*terminal)->AwaitScreen("the question was not asked", kConfirmPatience);
      EXPECT_TRUE(shown && *shown);
      continue;
    }
    auto shown = (*terminal)->AwaitScreen(kApprovalPrompt, kConfirmPatience);
    ASSERT_TRUE(shown && *shown);
    const std::string code = ShownCode(**shown);
    ASSERT_EQ(code.size(), kApprovalCodeLength) << **shown;
    std::string screen = **shown;
    std::erase(screen, '\r');  // the terminal shows each line end as "\r\n"
    EXPECT_NE(screen.find("Title\n\n- change\n\nApproval code: " + code + "\n"), std::string::npos)
        << screen;
    std::string answer = typed == Typed::kYes ? "y" : code;
    // Changes the first character only, so the length stays right and the result always differs:
    // "K7QX2M" becomes "A7QX2M", and "A7QX2M" becomes "B7QX2M".
    if (typed == Typed::kWrongCode) answer[0] = answer[0] == 'A' ? 'B' : 'A';
    ASSERT_TRUE((*terminal)->Type(answer + "\n"));
    ASSERT_EQ(confirmed.wait_for(kConfirmPatience.Chrono()), std::future_status::ready);
    EXPECT_EQ(confirmed.get(), typed == Typed::kShownCode);
  }
}

// The title and the page reach the terminal only as visible text, whoever wrote them: escape
// sequences, C1 controls, DEL, noncharacters and direction marks as escapes; accents, emoji and
// the page's own lines and tabs as they are. The code still approves.
TEST(TerminalConfirmerTest, ShowsOnlyVisibleText) {
  auto terminal = platform::testing::PseudoTerminal::Open();
  ASSERT_TRUE(terminal) << terminal.error().message();
  auto device = (*terminal)->ConsolePath();
  ASSERT_TRUE(device);
  TerminalConfirmer confirmer(*device);
  const std::string title = "Approve \x1b[2J\x1b]0;owned\x07\xc2\x9b[31mnow";
  const std::string page =
      "- caf\xc3\xa9 \xf0\x9f\x94\x92\n"
      "- name a\xe2\x80\xae-b\x7f\n"
      "\tc\xef\xbf\xbe\xef\xb7\x90\r\xff";
  auto confirmed = std::async(std::launch::async, [&] { return confirmer.Confirm(title, page); });
  auto shown = (*terminal)->AwaitScreen(kApprovalPrompt, kConfirmPatience);
  ASSERT_TRUE(shown && *shown);
  const std::string code = ShownCode(**shown);
  ASSERT_EQ(code.size(), kApprovalCodeLength) << **shown;
  std::string screen = **shown;
  // The page's own "\r" is not lost here, since it reached the screen as a backslash and an "r".
  std::erase(screen, '\r');  // the terminal shows each line end as "\r\n"
  // The raw string pieces hold escapes as the literal text expected on the screen; the ordinary
  // pieces hold real line feeds, the tab and the UTF-8 characters that must pass unchanged.
  const std::string want = R"(Approve \x1b[2J\x1b]0;owned\a\u009b[31mnow)"
                           "\n\n- caf\xc3\xa9 \xf0\x9f\x94\x92\n"
                           R"(- name a\u202e-b\x7f)"
                           "\n\t"
                           R"(c\ufffe\ufdd0\r\xff)"
                           "\n\nApproval code: ";
  EXPECT_NE(screen.find(want + code + "\n"), std::string::npos) << screen;
  // Searches the entire screen, so a raw byte outside the expected passage fails too. "\r" is not
  // in the list because the terminal writes it itself.
  for (std::string_view raw : {"\x1b", "\x07", "\xc2\x9b", "\x7f", "\xe2\x80\xae", "\xef\xbf\xbe",
                               "\xef\xb7\x90", "\xff"}) {
    EXPECT_EQ(screen.find(raw), std::string::npos) << base::Quote(raw);
  }
  ASSERT_TRUE((*terminal)->Type(code + "\n"));
  ASSERT_EQ(confirmed.wait_for(kConfirmPatience.Chrono()), std::future_status::ready);
  EXPECT_TRUE(confirmed.get());
}

TEST(TerminalConfirmerTest, EveryQuestionHasAFreshCode) {
  auto terminal = platform::testing::PseudoTerminal::Open();
  ASSERT_TRUE(terminal);
  auto device = (*terminal)->ConsolePath();
  ASSERT_TRUE(device);
  TerminalConfirmer confirmer(*device);
  std::string codes[2];
  for (std::string& code : codes) {
    auto confirmed = std::async(std::launch::async, [&] { return confirmer.Confirm("T", "p"); });
    auto shown = (*terminal)->AwaitScreen(kApprovalPrompt, kConfirmPatience);
    ASSERT_TRUE(shown && *shown);
    // ShownCode takes the first code in the text, so this relies on each wait returning the output
    // of its own round.
    code = ShownCode(**shown);
    // An empty line declines, which ends this question and lets the next one be asked.
    ASSERT_TRUE((*terminal)->Type("\n"));
    EXPECT_FALSE(confirmed.get());
  }
  // With 6 characters out of 32 there are 32^6 = 1,073,741,824 codes, so two equal ones by chance
  // are very unlikely.
  EXPECT_NE(codes[0], codes[1]);
}

}  // namespace
}  // namespace corvane::broker
