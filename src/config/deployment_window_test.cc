/*
 * Pins how a deployment window is tidied, checked, described and chosen for a certificate. Most
 * tests walk a table of cases whose rows carry an input and the exact result or error text, so
 * rewording a message in the code breaks rows here. Windows are built as plain values, which lets
 * a test hand text that was not normalised, or margins out of range, straight to the function
 * under test. The last test builds whole configurations and checks which window applies to a
 * certificate and where the returned pointer leads.
 */
#include "config/deployment_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace corvane::config {
namespace {

// Fills the fields exactly as given, with no trimming and no checks, so a case can hold a
// malformed window. The margin defaults to 0, which stands for the default of 72 hours, so cases
// that are not about the margin can leave it out.
DeploymentWindow MakeWindow(std::vector<std::string> days, std::string start, std::string end,
                            std::string timezone, int64_t margin = 0) {
  DeploymentWindow w;
  w.days = std::move(days);
  w.start = std::move(start);
  w.end = std::move(end);
  w.timezone = std::move(timezone);
  w.expiry_margin_hours = margin;
  return w;
}

TEST(DeploymentWindowNormalizeTest, TrimsAndLowerCases) {
  // The bytes c2 a0 are a no-break space in UTF-8, so trimming has to know Unicode white space as
  // well as blanks, tabs and line ends. Each day carries a different kind of stray space or letter
  // case.
  DeploymentWindow w = MakeWindow({" Monday", "FRIDAY\t", "\xc2\xa0sunday\n", "saturday"},
                                  " 01:00 ", "05:00\r\n", " America/New_York ", 5);
  Normalize(w);
  EXPECT_EQ(w.days, (std::vector<std::string>{"monday", "friday", "sunday", "saturday"}));
  EXPECT_EQ(w.start, "01:00");
  EXPECT_EQ(w.end, "05:00");
  EXPECT_EQ(w.timezone, "America/New_York");  // the zone keeps its letter case
  EXPECT_EQ(w.expiry_margin_hours, 5);
  // Ties the two steps together: the text above would fail validation as typed, and passes once
  // normalised.
  EXPECT_TRUE(Validate(w).has_value());
}

// Covers the overload that takes an optional: an empty one must stay empty rather than gain a
// default window, and a filled one is normalised in place, so "TUESDAY " becomes "tuesday".
TEST(DeploymentWindowNormalizeTest, AbsentWindowIsLeftAlone) {
  std::optional<DeploymentWindow> absent;
  Normalize(absent);
  EXPECT_FALSE(absent.has_value());
  std::optional<DeploymentWindow> present = MakeWindow({"TUESDAY "}, "1:00", "2:00", "UTC");
  Normalize(present);
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(present->days, std::vector<std::string>{"tuesday"});
}

// Validate reports one error, that of the first broken rule, in this order: number of days, each
// day in list order, clock format, start equal to end, time zone, margin. Rows named "x before y"
// break both rules to fix that order. Moving a check in Validate changes which message a user sees
// and fails such a row.
TEST(DeploymentWindowValidateTest, MessagesInRuleOrder) {
  const std::vector<std::string> all = {"monday", "tuesday",  "wednesday", "thursday",
                                        "friday", "saturday", "sunday"};
  std::vector<std::string> eight = all;
  // Eight days, each a valid name, with monday twice. The expected message is the one about
  // needing a weekday, not the one about duplicates, so the count is checked before the days are
  // looked at one by one.
  eight.push_back("monday");
  struct Case {
    const char* name;
    DeploymentWindow window;
    std::string want;  // empty: valid
  } cases[] = {
      {"valid", MakeWindow({"monday", "friday"}, "01:00", "05:00", "Europe/London"), ""},
      {"all seven days", MakeWindow(all, "01:00", "05:00", "UTC"), ""},
      {"crosses midnight", MakeWindow({"saturday"}, "22:00", "02:00", "UTC"), ""},
      {"no days", MakeWindow({}, "01:00", "05:00", "UTC"),
       "a deployment window needs at least one weekday"},
      {"eight valid days", MakeWindow(eight, "01:00", "05:00", "UTC"),
       "a deployment window needs at least one weekday"},
      {"abbreviation", MakeWindow({"mon"}, "01:00", "05:00", "UTC"),
       "deployment window day \"mon\" is not a lowercase English weekday name such as saturday"},
      {"not normalised", MakeWindow({"Monday"}, "01:00", "05:00", "UTC"),
       "deployment window day \"Monday\" is not a lowercase English weekday name such as "
       "saturday"},
      {"control character quoted", MakeWindow({"mon\nday"}, "01:00", "05:00", "UTC"),
       "deployment window day \"mon\\nday\" is not a lowercase English weekday name such as "
       "saturday"},
      {"listed twice", MakeWindow({"monday", "friday", "monday"}, "01:00", "05:00", "UTC"),
       "deployment window day monday is listed twice"},
      {"bad day before duplicate",
       MakeWindow({"monday", "funday", "monday"}, "01:00", "05:00", "UTC"),
       "deployment window day \"funday\" is not a lowercase English weekday name such as "
       "saturday"},
      {"duplicate before bad day",
       MakeWindow({"monday", "monday", "funday"}, "01:00", "05:00", "UTC"),
       "deployment window day monday is listed twice"},
      {"day before clock", MakeWindow({"mon"}, "9:00", "05:00", "Nowhere"),
       "deployment window day \"mon\" is not a lowercase English weekday name such as saturday"},
      {"start of four characters", MakeWindow({"monday"}, "9:00", "17:00", "UTC"),
       "deployment window start and end must be HH:MM times"},
      {"end 24:00", MakeWindow({"monday"}, "09:00", "24:00", "UTC"),
       "deployment window start and end must be HH:MM times"},
      {"clock before equality", MakeWindow({"monday"}, "9:00", "9:00", "UTC"),
       "deployment window start and end must be HH:MM times"},
      {"clock before zone", MakeWindow({"monday"}, "09:00", "9:30", "Nowhere"),
       "deployment window start and end must be HH:MM times"},
      {"equal clocks", MakeWindow({"monday"}, "22:00", "22:00", "UTC"),
       "deployment window start and end must differ"},
      {"equality before zone", MakeWindow({"monday"}, "22:00", "22:00", "Nowhere"),
       "deployment window start and end must differ"},
      {"unknown zone", MakeWindow({"monday"}, "01:00", "05:00", "Mars/Olympus_Mons"),
       "deployment window time zone \"Mars/Olympus_Mons\" is not an IANA time zone name such as "
       "Europe/London"},
      {"zone before margin", MakeWindow({"monday"}, "01:00", "05:00", "", 9999),
       "deployment window time zone \"\" is not an IANA time zone name such as Europe/London"},
      {"margin 0, the default", MakeWindow({"monday"}, "01:00", "05:00", "UTC", 0), ""},
      {"margin 1", MakeWindow({"monday"}, "01:00", "05:00", "UTC", 1), ""},
      {"margin 720", MakeWindow({"monday"}, "01:00", "05:00", "UTC", 720), ""},
      {"margin -1", MakeWindow({"monday"}, "01:00", "05:00", "UTC", -1),
       "deployment window expiry margin must be 1\u2013720 hours (0 uses the default of 72)"},
      {"margin 721", MakeWindow({"monday"}, "01:00", "05:00", "UTC", 721),
       "deployment window expiry margin must be 1\u2013720 hours (0 uses the default of 72)"},
      {"margin most negative", MakeWindow({"monday"}, "01:00", "05:00", "UTC", INT64_MIN),
       "deployment window expiry margin must be 1\u2013720 hours (0 uses the default of 72)"},
  };
  // The rows after the bad days show that name and duplicate checks run together per day: monday,
  // funday, monday reports funday, while monday, monday, funday reports the repeat, because the
  // walk stops at the first day that fails either check.
  for (const auto& c : cases) {
    base::Status got = Validate(c.window);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      // ASSERT ends the whole test here, since the next line reads an error that would not exist
      // if the window had been accepted.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

// Zone names must match exactly: letter case, surrounding space and stray control characters all
// count. Names that could reach another file, through dots, a leading slash or a backslash, are
// refused, and so are "local" and its variants, which would make the window depend on the host's
// own setting.
TEST(LoadTimezoneTest, Names) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"UTC", true},
      {"Europe/London", true},
      {"America/Argentina/Buenos_Aires", true},
      {"Etc/GMT+5", true},
      {"", false},
      {"local", false},
      {"LOCAL", false},
      {"Local", false},
      {"localtime", false},  // the host's own zone under another name
      {"europe/london", false},
      {" Europe/London", false},
      {"Europe/London\n", false},
      {"Europe/London\r", false},
      {std::string("Europe/London\0", 14), false},
      {"Europe\\London", false},
      {"../../../etc/passwd", false},
      {"/usr/share/zoneinfo/UTC", false},
      {"zone.tab", false},
      {std::string(65, 'A'), false},
      {"Europe/" + std::string(58, 'x'), false},
  };
  // Both long names have 65 characters, one as 65 letters and the other as the 7 of "Europe/" plus
  // 58. The name with a NUL is built with an explicit length of 14, that is 13 letters and signs
  // plus the NUL, because a plain literal would be cut at the NUL and become the valid
  // Europe/London.
  for (const auto& c : cases) {
    auto got = LoadTimezone(c.name);
    EXPECT_EQ(got.has_value(), c.ok) << base::Quote(c.name);
    if (got.has_value()) {
      ASSERT_NE(*got, nullptr);
      // The loaded zone must report the name that was asked for, so a loader that quietly falls
      // back to another zone fails here.
      EXPECT_EQ((*got)->name(), c.name);
    } else {
      // The expected text goes through the same quoting as the message, so an odd name such as one
      // ending in a line break is compared in its quoted form.
      EXPECT_EQ(got.error().message(), "deployment window time zone " + base::Quote(c.name) +
                                           " is not an IANA time zone name such as Europe/London");
    }
  }
}

// A clock is exactly two digits, a colon and two digits, from 00:00 to 23:59. Several bad rows
// have the right length of five and fail for another reason: " 9:00" and "+9:05" lack a first
// digit, and "099:0" has its colon in the wrong place.
TEST(ValidClockTest, Texts) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"00:00", true},   {"09:05", true},  {"23:59", true},  {"12:30", true},     {"9:00", false},
      {"24:00", false},  {"23:60", false}, {"09:5", false},  {"09:05:00", false}, {" 9:00", false},
      {"09:05 ", false}, {"0900", false},  {"09.05", false}, {"", false},         {"+9:05", false},
      {"-1:00", false},  {"ab:cd", false}, {"099:0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validClock(c.text), c.ok) << c.text;
}

// Days are joined by commas without spaces and the clocks by an en dash. The first window leaves
// its margin at 0 and the text says 72 hours, so the description shows the margin in effect rather
// than the stored number; the second shows its own 12.
TEST(DeploymentWindowDescribeTest, Texts) {
  struct Case {
    DeploymentWindow window;
    std::string want;
  } cases[] = {
      {MakeWindow({"monday", "friday"}, "01:00", "05:00", "Europe/London"),
       "monday,friday 01:00\u201305:00 Europe/London (deploy outside the window when the "
       "installed certificate expires within 72 hours)"},
      {MakeWindow({"saturday"}, "22:00", "02:00", "UTC", 12),
       "saturday 22:00\u201302:00 UTC (deploy outside the window when the installed certificate "
       "expires within 12 hours)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.window), c.want);
}

// Only 0 is replaced by the default; other values in the table come back unchanged from
// MarginHours. Turning INT64_MAX hours into a duration would overflow, so Margin has to stop at
// the largest duration instead of wrapping round to a small or negative one.
TEST(DeploymentWindowMarginTest, DefaultsAndSaturates) {
  struct Case {
    int64_t hours;
    int64_t want_hours;
    base::Duration want;
  } cases[] = {
      {0, 72, base::kHour * 72},
      {1, 1, base::kHour},
      {720, 720, base::kHour * 720},
      {INT64_MAX, INT64_MAX, base::Duration::Max()},
  };
  for (const auto& c : cases) {
    // The window is not validated first. Validate would refuse anything above 720, so the last row
    // shows that Margin copes with a value that skipped that check.
    DeploymentWindow w = MakeWindow({"monday"}, "01:00", "05:00", "UTC", c.hours);
    EXPECT_EQ(MarginHours(w), c.want_hours) << c.hours;
    EXPECT_EQ(Margin(w), c.want) << c.hours;
  }
}

TEST(EffectiveDeploymentWindowTest, ChoosesWorkflowThenAgentWindow) {
  const DeploymentWindow agent = MakeWindow({"sunday"}, "01:00", "02:00", "UTC");
  // Differs from the agent's window in both day and start time, the two fields compared below, so
  // a mix-up of the two cannot pass.
  const DeploymentWindow wf_window = MakeWindow({"monday"}, "03:00", "04:00", "UTC");

  Config with_agent;
  with_agent.deployment_window = agent;
  Workflow without;
  without.id = "wf-none";
  Workflow with;
  with.id = "wf-own";
  with.deployment_window = wf_window;
  // A second workflow with the same ID: the first one that has a window counts.
  Workflow dup_without;
  dup_without.id = "wf-dup";
  Workflow dup_with;
  dup_with.id = "wf-dup";
  dup_with.deployment_window = wf_window;
  // The order matters twice: the duplicate without a window must come before the one that has it,
  // and the last check of this test finds wf-own at index 1.
  with_agent.workflows = {without, with, dup_without, dup_with};
  // Copied after the workflows are set, so the two configurations differ in the agent's window
  // alone.
  Config no_agent = with_agent;
  no_agent.deployment_window.reset();

  // Takes the three ways a certificate can name its delivery: a workflow, a single legacy
  // deployment, or a list of deployments. A case sets just those it is about and leaves the others
  // empty.
  auto cert = [](std::string workflow, std::string deployment, std::vector<std::string> ids) {
    Certificate c;
    c.id = "c1";
    c.workflow_id = std::move(workflow);
    c.deployment_id = std::move(deployment);
    c.deployment_ids = std::move(ids);
    return c;
  };

  struct Case {
    const char* name;
    const Config* config;
    Certificate certificate;
    const DeploymentWindow* want;  // the expected window's content, or null
    std::string_view source;
  } cases[] = {
      {"workflow window", &with_agent, cert("wf-own", "", {}), &wf_window, "workflow"},
      {"workflow without window falls back to agent", &with_agent, cert("wf-none", "", {}), &agent,
       "agent"},
      {"workflow without window and no agent window", &no_agent, cert("wf-none", "", {}), nullptr,
       ""},
      {"unknown workflow falls back to agent", &with_agent, cert("wf-gone", "", {}), &agent,
       "agent"},
      {"first workflow of the ID with a window", &no_agent, cert("wf-dup", "", {}), &wf_window,
       "workflow"},
      {"workflow wins over deployment plans", &with_agent, cert("wf-own", "d1", {"d2"}), &wf_window,
       "workflow"},
      {"legacy deployment_id", &with_agent, cert("", "d1", {}), &agent, "agent"},
      {"deployment_ids", &with_agent, cert("", "", {"d1"}), &agent, "agent"},
      {"deployment plans without agent window", &no_agent, cert("", "d1", {}), nullptr, ""},
      {"nothing to deploy", &with_agent, cert("", "", {}), nullptr, ""},
  };
  // A workflow's own window comes first, then the agent's. A certificate with neither workflow nor
  // deployment gets no window even though the agent has one, as the last row shows.
  for (const auto& c : cases) {
    EffectiveWindow got = EffectiveDeploymentWindow(*c.config, c.certificate);
    EXPECT_EQ(got.source, c.source) << c.name;
    // Without a window there is nothing further to compare, and the empty source has been checked
    // already.
    if (c.want == nullptr) {
      EXPECT_EQ(got.window, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(got.window, nullptr) << c.name;
    EXPECT_EQ(got.window->days, c.want->days) << c.name;
    EXPECT_EQ(got.window->start, c.want->start) << c.name;
  }
  // The result points into the configuration, not at a copy.
  EXPECT_EQ(EffectiveDeploymentWindow(with_agent, cert("", "d1", {})).window,
            &*with_agent.deployment_window);
  // Comparing addresses means that a caller must keep the configuration alive, and its workflow
  // list unchanged, for as long as it uses the result.
  EXPECT_EQ(EffectiveDeploymentWindow(with_agent, cert("wf-own", "", {})).window,
            &*with_agent.workflows[1].deployment_window);
}

}  // namespace
}  // namespace corvane::config
