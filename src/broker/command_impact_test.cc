/*
 * Runs the broker's description of confirmed operations against a table of canned service answers,
 * with no service behind it. Each row gives a command, its payload and the answer to the one read
 * it should cause, then states either the expected refusal or the exact lines and pinned payload.
 * The recorded calls are compared too, which shows what the handler asked and in which spelling of
 * the ID. Two commands are covered in depth: approving a dashboard assignment and changing a
 * private CA root.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/bind.h"
#include "base/json/reader.h"
#include "broker/handler.h"
#include "broker/pages.h"
#include "broker/test_doubles.h"
#include "impact/assignment.h"
#include "privateca/ca.h"
#include "testing/pki.h"

namespace corvane::broker {
namespace {

using testing::request;
using testing::TableForwarder;

// The same UUID in both cases. Requests in one spelling and records in the other reveal which of
// the two a result was built from.
const std::string kID = "6f1c2d3e-0000-4000-8000-00000000000a";
const std::string kUpperID = "6F1C2D3E-0000-4000-8000-00000000000A";

ipc::Response okWith(const base::json::Value& data) {
  return ipc::Response{.ok = true, .code = "", .message = "", .data = data};
}

// The forwarder belongs to the test, so the shared pointer gets a deleter that does nothing; the
// default one would delete an object on the stack. The handler is gone when this returns, while
// the forwarder's recorded calls stay readable.
Impact run(TableForwarder& forwarder, const ipc::Request& r) {
  Handler h;
  h.Forward = std::shared_ptr<TableForwarder>(&forwarder, [](TableForwarder*) {});
  return h.commandImpact(base::Context::Background(), r);
}

// Checks that a refusal comes alone, without lines or a pinned payload. The ASSERT leaves only
// this helper, which is enough to keep the lines after it from reading an absent refusal.
void expectRefusal(const Impact& impact, std::string_view code, std::string_view message) {
  ASSERT_TRUE(impact.refusal.has_value());
  EXPECT_FALSE(impact.refusal->ok);
  EXPECT_EQ(impact.refusal->code, code);
  EXPECT_EQ(impact.refusal->message, message);
  EXPECT_TRUE(impact.lines.empty());
  EXPECT_FALSE(impact.pinned.has_value());
}

// ---- dashboard assignments ----

assignments::Assignment awaiting(size_t delegations = 1) {
  // Builds the same assignment on each call, so a test can compute the expected lines from a
  // second copy. The number of delegations sets the length of the description: 1 fits the dialog,
  // while 70 exceeds its limit.
  assignments::Assignment a;
  a.id = kID;
  a.revision = 3;
  a.template_.id = "iis-site";
  a.template_.version = "2.1.0";
  a.certificate.id = "web";
  a.certificate.domains = {"a.example"};
  a.issuer.kind = "acme";
  a.issuer.account_id = "org-le";
  for (size_t i = 0; i < delegations; ++i) {
    a.dns_delegations.push_back({.domain = "d" + std::to_string(i) + ".example",
                                 .id = "del-" + std::to_string(i),
                                 .cname_target = "t.dns.example"});
  }
  return a;
}

// Wraps the assignment in the shape of the service's record. The kept delegation d0.example is the
// domain of the assignment's first delegation, so the description has a kept name to deal with.
base::json::Value record(const assignments::Assignment& a, std::string state) {
  return *base::json::Parse(R"({"assignment":)" + base::json::Marshal(a) + R"(,"state":")" + state +
                            R"(","kept_dns_delegations":["d0.example"]})");
}

// Goes through the checks of an approval in turn: payload, read, record, state, revision and
// length. Rows that fail on the payload have no answer, and for those the test requires that the
// service was not asked.
TEST(CommandImpactTest, AssignmentApproval) {
  // Revision 3 is the record's. The row that asks with revision 0 expects this same text, which
  // shows that the pin comes from the service's answer.
  const std::string pinned = R"({"id":")" + kID + R"(","revision":3})";
  // The one read each answered row should make. The upper-case row expects it as well, so it
  // proves that the ID is lowered before the call.
  const std::string lower_ask = R"({"id":")" + kID + R"("})";
  const std::string too_long =
      "this dashboard assignment is too long to review in the approval dialog; approve it from an "
      "elevated prompt (Run as administrator) after reviewing it with: corvane assignments show " +
      kID + ", then: corvane assignments approve " + kID + " --revision 3";
  const struct {
    const char* name;
    std::string payload;
    std::optional<base::Result<ipc::Response>> answer;  // none: not asked
    std::string code, message;                          // empty: described
  } cases[] = {
      {"revision 0", R"({"id":")" + kID + R"(","revision":0})",
       okWith(record(awaiting(), "awaiting_approval")), "", ""},
      {"upper-case ID, keys in any case", R"({"ID":")" + kUpperID + R"(","Revision":3,"x":1})",
       okWith(record(awaiting(), "awaiting_approval")), "", ""},
      {"already approved", R"({"id":")" + kID + R"("})", okWith(record(awaiting(), "approved")),
       "conflict", "the dashboard assignment is approved, not awaiting approval"},
      {"another revision", R"({"id":")" + kID + R"(","revision":2})",
       okWith(record(awaiting(), "awaiting_approval")), "conflict",
       "revision 2 was reviewed but revision 3 of dashboard assignment " + kID +
           " now awaits approval; refresh the list and review it again"},
      {"too long for the dialog", R"({"id":")" + kID + R"("})",
       okWith(record(awaiting(70), "awaiting_approval")), "review-limit", too_long},
      {"service unavailable", R"({"id":")" + kID + R"("})", base::Fail("down"), "unavailable",
       "the dashboard assignment could not be read for review; refresh the assignment list and "
       "try again"},
      {"service refuses", R"({"id":")" + kID + R"("})",
       ipc::Response{.ok = false, .code = "not-found", .message = "x", .data = std::nullopt},
       "unavailable",
       "the dashboard assignment could not be read for review; refresh the assignment list and "
       "try again"},
      {"answer without assignment", R"({"id":")" + kID + R"("})",
       okWith(*base::json::Parse(R"({"state":"awaiting_approval"})")), "unavailable",
       "the dashboard assignment could not be read for review"},
      {"answer not a record", R"({"id":")" + kID + R"("})", okWith(*base::json::Parse("[]")),
       "unavailable", "the dashboard assignment could not be read for review"},
      {"not a UUID", R"({"id":"web"})", std::nullopt, "invalid", "command target is invalid"},
      {"negative revision", R"({"id":")" + kID + R"(","revision":-1})", std::nullopt, "invalid",
       "command target is invalid"},
      {"unreadable", "{", std::nullopt, "invalid", "command target is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableForwarder forwarder;
    // Rows without an answer leave the table empty, and the check below expects no calls at all
    // for them.
    if (c.answer) forwarder.Set("assignments.get", *c.answer);
    const Impact impact = run(forwarder, request("assignments.approve", c.payload));
    if (c.answer) {
      EXPECT_EQ(forwarder.calls(),
                (std::vector<std::pair<std::string, std::string>>{{"assignments.get", lower_ask}}));
    } else {
      EXPECT_TRUE(forwarder.calls().empty());
    }
    if (!c.code.empty()) {
      expectRefusal(impact, c.code, c.message);
      continue;
    }
    EXPECT_FALSE(impact.refusal.has_value());
    // The expected lines come from the describer itself, so its wording is not fixed here. What is
    // tested is that the handler passes on the record's assignment and kept delegations.
    EXPECT_EQ(impact.lines, impact::DescribeAssignment({"d0.example"}, awaiting()));
    EXPECT_EQ(impact.pinned, pinned);
  }
}

// ---- private CA roots ----

struct CAFixture {
  // One generated root serves the whole table. Its fingerprint is computed by the same code the
  // handler uses, because a new certificate has no value known beforehand.
  corvane::testing::Cert root = corvane::testing::MakeCA("Example Root");
  std::string fingerprint;
  CAFixture() {
    privateca::CA ca;
    ca.RootPEM = root.PEM();
    fingerprint = ca.RootTrustDescription()->fingerprint;
  }
  // The record holds the lower-case ID while the requests use the upper-case one, so an upper-case
  // ID in a result must come from the request. An empty root_pem stands for the fixture's root.
  base::json::Value record(std::string label, std::string subject_cn,
                           std::string root_pem = "") const {
    privateca::CA ca;
    ca.ID = kID;
    ca.Label = std::move(label);
    ca.SubjectCN = std::move(subject_cn);
    ca.RootPEM = root_pem.empty() ? root.PEM() : root_pem;
    return base::json::ToValue(ca);
  }
};

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char.
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Covers installing and removing a root with the CA readable, unreadable and malformed. Removal
// has one case more than installation: it can be described from the fingerprint when the CA cannot
// be read.
TEST(CommandImpactTest, TrustAnchors) {
  const CAFixture f;
  // Its PEM takes the place of the CA's root in the "root not a CA" row, where the handler must
  // refuse it although the record itself reads well.
  const corvane::testing::Cert leaf = corvane::testing::MakeCert({}, &f.root);
  // Unlike an assignment's ID, the CA's is expected to reach the service in the caller's upper
  // case.
  const std::string ask = R"({"id":")" + kUpperID + R"("})";
  // The fingerprint is the lower-case one computed from the root. Rows that send it in upper case,
  // or not at all, still expect this payload.
  const std::string pinned =
      R"({"id":")" + kUpperID + R"(","root_fingerprint_sha256":")" + f.fingerprint + R"("})";
  auto payload = [](std::string fingerprint) {
    return R"({"id":")" + kUpperID + R"(","root_fingerprint_sha256":")" + fingerprint + R"("})";
  };
  const std::string trust1 =
      "Install root certificate \"Example Root\" of Corvane Private CA Lab CA into this "
      "computer's Trusted Root Certification Authorities store (LocalMachine\\Root), restricted to "
      "TLS server and client authentication";
  const std::string trust2 = "Root SHA-256 fingerprint: " + f.fingerprint;
  const std::string trust3 =
      "Every program on this computer will then trust TLS server and client certificates this CA "
      "issues";
  // The rows give this three names, one for each step of the fallback: "Issuing" when the label is
  // blank, and the request's ID when label and subject are both empty. "Lab CA" in the install
  // text is the label itself.
  auto removal = [&](std::string name) {
    return "Remove root certificate \"Example Root\" (SHA-256 " + f.fingerprint +
           ") of Corvane Private CA " + name +
           " from this computer's Trusted Root Certification Authorities store";
  };
  const std::string unavailable =
      "the CA root could not be read for review; refresh the Private CA list and try again";
  // Two rows differ only in the length of the fingerprint: the full 64 digits describe a removal
  // without the CA, while 63, made by dropping the first digit, end in a refusal.
  const struct {
    const char* name;
    std::string command, payload;
    std::optional<base::Result<ipc::Response>> answer;
    std::vector<std::string> lines;
    // False on a row with lines marks the removal described from the fingerprint alone, which must
    // leave the payload unpinned.
    bool pinned;
    std::string code, message;
  } cases[] = {
      {"trust, fingerprint in upper case",
       "private-ca.trust",
       payload(upper(f.fingerprint)),
       okWith(f.record("Lab CA", "Issuing")),
       {trust1, trust2, trust3},
       true,
       "",
       ""},
      {"trust without fingerprint",
       "private-ca.trust",
       R"({"id":")" + kUpperID + R"("})",
       okWith(f.record("Lab CA", "Issuing")),
       {trust1, trust2, trust3},
       true,
       "",
       ""},
      {"trust, other fingerprint",
       "private-ca.trust",
       payload(std::string(64, 'a')),
       okWith(f.record("Lab CA", "Issuing")),
       {},
       false,
       "mismatch",
       "the CA root changed since it was reviewed; review it again"},
      {"untrust, blank label",
       "private-ca.untrust",
       payload(f.fingerprint),
       okWith(f.record(" \t", "Issuing")),
       {removal("Issuing")},
       true,
       "",
       ""},
      {"untrust, no names",
       "private-ca.untrust",
       payload(f.fingerprint),
       okWith(f.record("", "")),
       {removal(kUpperID)},
       true,
       "",
       ""},
      {"untrust of an unlisted CA",
       "private-ca.untrust",
       payload(upper(f.fingerprint)),
       base::Fail("down"),
       {"Remove the trust anchor with SHA-256 fingerprint " + f.fingerprint +
        " (Corvane Private CA " + kUpperID +
        ") from this computer's Trusted Root Certification Authorities store"},
       false,
       "",
       ""},
      {"untrust of an unlisted CA, short fingerprint",
       "private-ca.untrust",
       payload(f.fingerprint.substr(1)),
       base::Fail("down"),
       {},
       false,
       "unavailable",
       unavailable},
      {"trust of an unlisted CA",
       "private-ca.trust",
       payload(f.fingerprint),
       base::Fail("down"),
       {},
       false,
       "unavailable",
       unavailable},
      {"root not a CA",
       "private-ca.trust",
       payload(""),
       okWith(f.record("Lab CA", "Issuing", leaf.PEM())),
       {},
       false,
       "unavailable",
       "the CA root published by the platform is not a self-signed CA certificate"},
      {"answer unreadable",
       "private-ca.trust",
       payload(""),
       okWith(*base::json::Parse("7")),
       {},
       false,
       "unavailable",
       "the CA root could not be read for review"},
      {"not a UUID",
       "private-ca.trust",
       R"({"id":"lab"})",
       std::nullopt,
       {},
       false,
       "invalid",
       "command target is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableForwarder forwarder;
    if (c.answer) forwarder.Set("private-ca.get", *c.answer);
    const Impact impact = run(forwarder, request(c.command, c.payload));
    if (c.answer) {
      EXPECT_EQ(forwarder.calls(),
                (std::vector<std::pair<std::string, std::string>>{{"private-ca.get", ask}}));
    }
    // A row with a code expects a refusal, and expectRefusal has then checked lines and pin as
    // well, so the rest of the loop applies only to described commands.
    if (!c.code.empty()) {
      expectRefusal(impact, c.code, c.message);
      continue;
    }
    EXPECT_FALSE(impact.refusal.has_value());
    EXPECT_EQ(impact.lines, c.lines);
    // Comparing optionals tests both directions: a missing pin fails where one is expected, and an
    // unexpected pin fails where there should be none.
    EXPECT_EQ(impact.pinned, c.pinned ? std::optional<std::string>(pinned) : std::nullopt);
  }
}

}  // namespace
}  // namespace corvane::broker
