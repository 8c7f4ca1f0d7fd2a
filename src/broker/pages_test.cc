/*
 * Pins the cleaning of review lines, the page and line limits with their refusal messages, and the
 * exact wording of the dialog pages. The tables hold inputs on both sides of the limits, such as
 * 60 and 61 lines or 600 and 601 characters. Page texts are compared whole, so a change of wording
 * in the code must be made here as well.
 */
#include "broker/pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::broker {
namespace {

// The default of 5 characters keeps a full page at 60, far below the character limit, so that the
// line limit decides; lines(5, 600) makes the character limit decide instead.
std::vector<std::string> lines(size_t n, size_t chars = 5) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::string(chars, 'a'));
  return out;
}

TEST(SanitizeTest, ReplacesBreaksDirectionChangesAndInvalidBytes) {
  // Some literals are split because a hex escape takes in every hex digit after it: "\xfe"
  // followed directly by b would be read as one escape. The string with \x00 is given its length
  // of 3, since it would otherwise end at the null byte.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text é ✓", "plain text é ✓"},
      {"a\nb\rc\td", "a b c d"},
      {"x\u202Eevil", "x evil"},                    // right-to-left override
      {"\u061C\u200E\u200F\u2028\u2029", "     "},  // marks and separators
      {"\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069", "        "},
      {std::string("\x00\x1f\x7f", 3) + "\u0085\u009F", "     "},
      {"a\xff\xfe"
       "b",
       "a?b"},  // one run of invalid bytes, one "?"
      {"a\xff"
       "b\xc0",
       "a?b?"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a written replacement character stays
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.out) << c.in;
}

TEST(PagesTest, PagesAndLimits) {
  const std::string tooMany =
      "too many security-sensitive changes to review safely at once; split the configuration "
      "change and retry";
  const std::string tooLong =
      "a security-sensitive target is too long to display completely; shorten or split the change "
      "and retry";
  // 599 characters and two invalid bytes: 601 bytes' worth of characters before cleaning, 600
  // after, since the invalid run becomes one "?".
  const std::string cleanedTo600 = std::string(599, 'a') + "\xff\xfe";
  // page_sizes is what paginate returns even for a review that is refused: 61 lines still give six
  // pages, and a line of 601 still gets a page to itself. Five lines of 600 split 4 and 1, because
  // the fifth would bring 2400 characters to 3000. An empty refusal means the review is accepted.
  const struct {
    const char* name;
    std::vector<std::string> items;
    std::vector<size_t> page_sizes;
    std::string refusal;
  } cases[] = {
      {"one line", lines(1), {1}, ""},
      {"13 lines", lines(13), {12, 1}, ""},
      {"60 lines", lines(60), {12, 12, 12, 12, 12}, ""},
      {"61 lines", lines(61), {12, 12, 12, 12, 12, 1}, tooMany},
      {"five lines of 600", lines(5, 600), {4, 1}, ""},
      {"a line of 601", lines(1, 601), {1}, tooLong},
      {"600 after cleaning", {cleanedTo600}, {1}, ""},
      {"none", {}, {}, "the security-sensitive change could not be described safely"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> sizes;
    for (const auto& page : paginate(c.items)) sizes.push_back(page.size());
    EXPECT_EQ(sizes, c.page_sizes);
    const std::optional<ipc::Response> refusal = reviewRefusal(c.items);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal.has_value());
    } else {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_FALSE(refusal->ok);
      EXPECT_EQ(refusal->code, "review-limit");
      EXPECT_EQ(refusal->message, c.refusal);
    }
  }
}

TEST(PagesTest, PageTexts) {
  // The override and the line break each become a space, which leaves two spaces before "root" and
  // one after it.
  EXPECT_EQ(ConfirmationPages({"Trust \u202Eroot\n"}),
            std::vector<std::string>{
                "The Corvane Agent app is asking to make this administrator change:\n\n"
                "- Trust  root \n"
                "\nApprove only if you just made these changes."});

  // The thirteenth line is the first that does not fit, so the second page holds it alone and
  // carries the closing wording for the last part.
  std::vector<std::string> items = lines(12);
  items.push_back("last");
  const std::vector<std::string> pages = ConfirmationPages(items);
  ASSERT_EQ(pages.size(), 2u);
  std::string first =
      "The Corvane Agent app is asking to make these 13 administrator changes (part 1 of 2):\n\n";
  for (int i = 0; i < 12; ++i) first += "- aaaaa\n";
  first +=
      "\nNothing is changed until you approve every part. Approve only if you just made these "
      "changes.";
  EXPECT_EQ(pages[0], first);
  EXPECT_EQ(pages[1],
            "The Corvane Agent app is asking to make these 13 administrator changes (part 2 of "
            "2):\n\n- last\n\nThis is the last part; approving it applies all of them. Approve "
            "only if you just made these changes.");

  const std::vector<std::string> refused{
      "This request contains too many security-sensitive changes to review safely. Do not "
      "approve it; split the change and retry."};
  // Both refusals give the same page, although reviewRefusal words them differently.
  EXPECT_EQ(ConfirmationPages(lines(61)), refused);
  EXPECT_EQ(ConfirmationPages({}), refused);
}

}  // namespace
}  // namespace corvane::broker
