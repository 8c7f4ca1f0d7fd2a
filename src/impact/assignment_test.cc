/*
 * Compares the full list of lines from DescribeAssignment with the expected one, so a missing,
 * extra or reordered line fails. Each table case starts from a fresh Base(), applies one change
 * and names the delegations already kept. The shared constants hold the lines that a plain
 * assignment produces, and a case spells out just the lines its change affects. A second test
 * covers a note too long for one line.
 */
#include "impact/assignment.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/reader.h"

namespace corvane::impact {
namespace {

using Lines = std::vector<std::string>;
namespace json = base::json;

// The smallest assignment the cases build on. Fields left unset here, such as the certificate
// name, key type and renewal choice, show how the description treats defaults.
assignments::Assignment Base() {
  assignments::Assignment a;
  a.id = "6f1c2d3e-0000-4000-8000-000000000001";
  a.revision = 3;
  a.template_.id = "iis-site";
  a.template_.version = "2.1.0";
  a.certificate.id = "web";
  a.certificate.domains = {"a.example", "b.example"};
  a.issuer.kind = "acme";
  a.issuer.account_id = "org-le";
  return a;
}

// "web" appears twice because Base() sets no certificate name and the id stands in for it.
const std::string kFirst =
    "Approve dashboard assignment 6f1c2d3e-0000-4000-8000-000000000001 (revision 3) from the "
    "Corvane platform: create certificate web (\"web\") and a workflow from bundled template "
    "iis-site 2.1.0";
const std::string kNames = "Certificate names: a.example, b.example";
// Neither ec256 nor the renewal value is set in Base(); both come from the effective defaults of
// the certificate.
const std::string kIssuer = "Issuer: ACME account org-le; key type ec256; automatic renewal true";
const std::string kSchedule = "Issuance and installation follow the renewal schedule";
const std::string kRequester = "Requested by a dashboard user in the Corvane dashboard";

TEST(DescribeAssignmentTest, Lines) {
  // Together these reach one character past the limit: 100 for the name, 1 for the equals sign and
  // 300 for the value make 401. The case after it uses a 99-character name for exactly 400. Both
  // strings must outlive `cases`, whose lambdas capture them by reference.
  const std::string v300(300, 'v');
  const std::string long_name(100, 'n');
  struct Case {
    std::string name;
    std::function<void(assignments::Assignment&)> change;
    Lines kept;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, {}, {kFirst, kNames, kIssuer, kSchedule, kRequester}},
      {"named certificate, private CA, options",
       [](auto& a) {
         // Sets every optional part of the certificate lines at once: a display name, addresses, a
         // key type, renewal turned off and a validity, which is printed when it is above zero.
         a.certificate.name = "Web site";
         a.certificate.ip_addresses = {"10.0.0.1", "10.0.0.2"};
         a.certificate.key_type = "rsa2048";
         a.certificate.auto_renew = false;
         a.certificate.validity_days = 30;
         a.issuer = {.kind = "private-ca", .ca_id = "ca-9", .account_id = ""};
         a.issue_now = true;
         a.created_by = "ana@example.com";
       },
       {},
       {"Approve dashboard assignment 6f1c2d3e-0000-4000-8000-000000000001 (revision 3) from the "
        "Corvane platform: create certificate web (\"Web site\") and a workflow from bundled "
        "template iis-site 2.1.0",
        kNames, "IP addresses: 10.0.0.1, 10.0.0.2",
        "Issuer: Corvane Private CA ca-9; key type rsa2048; automatic renewal false, validity 30 "
        "days",
        "Issue the certificate and run the workflow (install and bind) immediately after approval",
        "Requested by ana@example.com in the Corvane dashboard"}},
      {"delegations kept and provisioned, case-sensitive",
       [](auto& a) {
         // The second domain differs from the kept "b.example" in case alone, so it must count as
         // not yet delegated.
         a.dns_delegations = {{.domain = "a.example", .id = "d1", .cname_target = "x.dns.example"},
                              {.domain = "B.example", .id = "d2", .cname_target = "y.dns.example"}};
       },
       {"a.example", "b.example"},
       {kFirst, kNames, kIssuer,
        "DNS-01 delegation for a.example: record d1, CNAME _acme-challenge.a.example \u2192 "
        "x.dns.example (already delegated on this device; kept)",
        "DNS-01 delegation for B.example: record d2, CNAME _acme-challenge.B.example \u2192 "
        "y.dns.example (credential issued by the Corvane platform for this agent)",
        kSchedule, kRequester}},
      {"settings sorted, packed, long values in pieces",
       [](auto& a) {
         // The keys arrive unsorted and with mixed JSON types. "long=" plus 700 characters is over
         // the limit, so the value is cut into 300, 300 and 100, and its parts follow the packed
         // line although "long" sorts before "port".
         a.variables = json::Parse(R"({"site": "Default", "port": 443, "https": true, "long": ")" +
                                   std::string(700, 'L') + R"("})")
                           ->object();
       },
       {},
       {kFirst, kNames, kIssuer, "Template settings: https=true; port=443; site=Default",
        "Template setting long (part 1 of 3): " + std::string(300, 'L'),
        "Template setting long (part 2 of 3): " + std::string(300, 'L'),
        "Template setting long (part 3 of 3): " + std::string(100, 'L'), kSchedule, kRequester}},
      {"300-character value behind a name over 99 characters",
       [&](auto& a) { a.variables.Set(long_name, json::Value::String(v300)); },
       {},
       {kFirst, kNames, kIssuer, "Template setting " + long_name + " (part 1 of 1): " + v300,
        kSchedule, kRequester}},
      {"exactly 400 characters stays short",
       [&](auto& a) { a.variables.Set(std::string(99, 'n'), json::Value::String(v300)); },
       {},
       {kFirst, kNames, kIssuer, "Template settings: " + std::string(99, 'n') + "=" + v300,
        kSchedule, kRequester}},
      {"non-ASCII value counted in characters",
       [](auto& a) {
         // 301 characters take 602 bytes here. Counting bytes would give three parts instead of
         // two, and the expected second part is a single whole character.
         std::string wide;
         for (int i = 0; i < 301; ++i) wide += "\u00e9";
         a.variables.Set(std::string(100, 'w'), json::Value::String(wide));
       },
       {},
       {kFirst, kNames, kIssuer,
        "Template setting " + std::string(100, 'w') + " (part 1 of 2): " + [] {
          std::string s;
          for (int i = 0; i < 300; ++i) s += "\u00e9";
          return s;
        }(),
        "Template setting " + std::string(100, 'w') + " (part 2 of 2): \u00e9", kSchedule,
        kRequester}},
      {"deployment window",
       [](auto& a) {
         // The expected text also mentions 72 hours, which this case does not set; that wording
         // comes from config::Describe and the window's defaults.
         config::DeploymentWindow w;
         w.days = {"monday", "friday"};
         w.start = "01:00";
         w.end = "05:00";
         w.timezone = "Europe/London";
         a.deployment_window = w;
       },
       {},
       {kFirst, kNames, kIssuer, kSchedule,
        "Install renewed certificates only in the deployment window monday,friday "
        "01:00\u201305:00 Europe/London (deploy outside the window when the installed "
        "certificate expires within 72 hours)",
        kRequester}},
      {"note words re-joined by single blanks, long words cut",
       [](auto& a) { a.note = "  Please\r\n\tapprove   this\n" + std::string(301, 'z') + " "; },
       {},
       {kFirst, kNames, kIssuer, kSchedule, kRequester,
        "Note from the dashboard: Please approve this " + std::string(300, 'z') + " z"}},
      {"whitespace-only note",
       [](auto& a) { a.note = " \n\t "; },
       {},
       {kFirst, kNames, kIssuer, kSchedule, kRequester}},
      {"no names",
       [](auto& a) { a.certificate.domains.clear(); },
       {},
       {kFirst, kIssuer, kSchedule, kRequester}},
  };
  for (const Case& c : cases) {
    // A new base for each case keeps one change from leaking into the next.
    assignments::Assignment a = Base();
    c.change(a);
    EXPECT_EQ(DescribeAssignment(c.kept, a), c.want) << c.name;
  }
}

TEST(DescribeAssignmentTest, LongNoteWrapsWithThePrefix) {
  assignments::Assignment a = Base();
  // 120 words with their blanks come to 850 characters, more than two lines of 400 can hold.
  for (int i = 0; i < 120; ++i) a.note += "word" + std::to_string(i) + " ";
  Lines lines = DescribeAssignment({}, a);
  size_t notes = 0;
  for (const std::string& line : lines) {
    if (!line.starts_with("Note from the dashboard: ")) continue;
    ++notes;
    // The note is plain ASCII, so the size in bytes equals the number of characters; the limit
    // includes the prefix, which each wrapped line repeats.
    EXPECT_LE(line.size(), 400u);
  }
  // Guards the check above, which would pass without testing anything if no line had the prefix.
  EXPECT_GT(notes, 1u);
  // The note comes last, and its final word must survive the wrapping.
  EXPECT_TRUE(lines.back().ends_with("word119"));
}

}  // namespace
}  // namespace corvane::impact
