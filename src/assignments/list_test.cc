/*
 * Tests DecodeList with JSON text that three small builders put together. Proposal and Renewal
 * each write one entry and List wraps them in an envelope, so a case changes just the part it is
 * about. The tests cover the normal result, refusals of the whole list, refusals of single
 * entries, duplicates, absent keys and the renewal limit. Table cases carry a name that is printed
 * when a check fails.
 */
#include "assignments/list.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace corvane::assignments {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// kOrg, kID1 and kCA are in upper case so that the lower-casing shows in the results; kID2 is
// already in lower case and can be compared with decoded ids as it stands.
constexpr std::string_view kOrg = "6F1C2B1E-0D43-4E1A-9A57-2C0F7B3E9D10";
constexpr std::string_view kID1 = "0A5B3C4D-1E2F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr std::string_view kID2 = "1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d";
constexpr std::string_view kCA = "AB5B3C4D-1E2F-4A6B-8C7D-9E0F1A2B3C4D";

// Neither id nor revision is checked, so bad values can be passed in. The extra text lands right
// before the closing brace and must bring its own leading comma. kCA fills both the issuer's CA id
// and the delegation id.
std::string Proposal(std::string_view id, int revision, std::string_view extra = "") {
  return fmt::format(
      R"({{"id":"{}","revision":{},"state":"pending","organization_id":"{}",)"
      R"("template":{{"id":"iis-site","version":"1"}},"variables":{{"site":"Default","port":443}},)"
      R"("certificate":{{"id":"web","domains":["a.example.com"]}},)"
      R"("issuer":{{"kind":"private-ca","ca_id":"{}"}},"issue_now":true,)"
      R"("created_at":"2026-01-02T03:04:05Z","expires_at":"0001-01-01T00:00:00Z",)"
      R"("dns_delegations":[{{"domain":"a.example.com","id":"{}","cname_target":"x.dns.example"}}]{}}})",
      id, revision, kOrg, kCA, kCA, extra);
}

std::string List(const std::vector<std::string>& proposals,
                 const std::vector<std::string>& renewals = {}, std::string_view extra = "") {
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
  };
  return fmt::format(
      R"({{"organization_id":"{}","poll_interval_seconds":90,"assignments":[{}],"renewal_requests":[{}]{}}})",
      kOrg, join(proposals), join(renewals), extra);
}

std::string Renewal(std::string_view id, std::string_view certificate) {
  return fmt::format(R"({{"id":"{}","certificate_id":"{}"}})", id, certificate);
}

TEST(DecodeListTest, AcceptsAListAndLowerCasesIdentities) {
  // The unknown key "future" must be tolerated at envelope level. The proposal and the renewal
  // share kID1, which is no duplicate because each decoder keeps its own set of seen ids.
  auto got = DecodeList(List({Proposal(kID1, 3)}, {Renewal(kID1, "web")}, R"(,"future":1)"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const ListResponse& list = got->list;
  EXPECT_EQ(list.OrganizationID, "6f1c2b1e-0d43-4e1a-9a57-2c0f7b3e9d10");
  EXPECT_EQ(list.PollIntervalSeconds, 90);
  ASSERT_EQ(list.Assignments.size(), 1u);
  const Assignment& a = list.Assignments[0];
  EXPECT_EQ(a.id, "0a5b3c4d-1e2f-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(a.organization_id, "6f1c2b1e-0d43-4e1a-9a57-2c0f7b3e9d10");
  EXPECT_EQ(a.issuer.ca_id, "ab5b3c4d-1e2f-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(a.dns_delegations.at(0).id, "ab5b3c4d-1e2f-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(a.template_.id, "iis-site");
  EXPECT_EQ(a.issuer.String(), "Corvane Private CA ab5b3c4d-1e2f-4a6b-8c7d-9e0f1a2b3c4d");
  // The certificate written by Proposal has only an id and domains, so these two lines check what
  // applies when the other keys are absent.
  EXPECT_EQ(a.certificate.EffectiveKeyType(), "ec256");
  EXPECT_TRUE(a.certificate.AutoRenewEnabled());
  ASSERT_EQ(list.RenewalRequests.size(), 1u);
  EXPECT_EQ(list.RenewalRequests[0].id, "0a5b3c4d-1e2f-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_THAT(got->invalid, IsEmpty());
}

TEST(DecodeListTest, WholeListRefusals) {
  const std::string at_limit = [] {
    std::string body = List({});
    // Pads with spaces before the closing brace, where JSON allows them, until the body is exactly
    // kMaxListBytes long. The case with one more space then crosses the limit by a single byte.
    body.insert(body.size() - 1, std::string(kMaxListBytes - body.size(), ' '));
    return body;
  }();
  std::vector<std::string> many(65, "");
  for (int i = 0; i < 65; i++) {
    // The zero-padded number fills the last twelve digits, so i = 0 gives an id ending in
    // 000000000001 and every entry has its own valid UUID.
    many[i] = Proposal(fmt::format("00000000-0000-4000-8000-{:012d}", i + 1), 1);
  }
  std::vector<std::string> max(many.begin(), many.begin() + 64);
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"exactly the size limit", at_limit, ""},
      {"one byte over", at_limit + " ", "assignment list exceeds the supported size"},
      {"not JSON", "{", "invalid assignment list from Corvane: malformed JSON"},
      {"duplicate key", R"({"organization_id":"x","ORGANIZATION_ID":"y"})",
       "invalid assignment list from Corvane: duplicate or invalid JSON key"},
      {"organization not a UUID", R"({"organization_id":"org","assignments":[]})",
       "invalid assignment list from Corvane: the organization id is missing"},
      {"no organization", R"({"assignments":[]})",
       "invalid assignment list from Corvane: the organization id is missing"},
      {"64 assignments", List(max), ""},
      {"65 assignments", List(many, {Renewal(kID1, "web")}),
       "invalid assignment list from Corvane: more than 64 assignments"},
  };
  for (const auto& c : cases) {
    auto got = DecodeList(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_THAT(got.error().message(), StartsWith(c.error)) << c.name;
    }
  }
}

TEST(DecodeListTest, SingleEntriesBecomeInvalid) {
  struct Case {
    std::string name;
    std::string entry;
    std::string id;  // of the Invalid entry
    int64_t revision;
    std::string reason;  // prefix
  };
  const std::string lower1 = "0a5b3c4d-1e2f-4a6b-8c7d-9e0f1a2b3c4d";
  // The first case shows the lenient second reading keeping id and revision. A revision sent as
  // text defeats that reading too, so neither is reported. A null entry binds without an error and
  // leaves the id empty, which is why the UUID check gives the reason.
  const Case cases[] = {
      {"unknown key, identity read leniently", Proposal(kID1, 4, R"(,"extra":true)"), lower1, 4,
       "unsupported assignment document: invalid JSON fields or types: unknown field"},
      {"revision as text", R"({"id":")" + std::string(kID1) + R"(","revision":"2"})", "", 0,
       "unsupported assignment document: "},
      {"id not a UUID", Proposal("nope", 1), "", 0, "assignment id is not a UUID"},
      {"revision 0", Proposal(kID1, 0), lower1, 0, "assignment revision must be 1 or greater"},
      {"null entry", "null", "", 0, "assignment id is not a UUID"},
  };
  for (const auto& c : cases) {
    auto got = DecodeList(List({c.entry}));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_THAT(got->list.Assignments, IsEmpty()) << c.name;
    ASSERT_EQ(got->invalid.size(), 1u) << c.name;
    EXPECT_EQ(got->invalid[0].ID, c.id) << c.name;
    EXPECT_EQ(got->invalid[0].Revision, c.revision) << c.name;
    EXPECT_THAT(got->invalid[0].Reason, StartsWith(c.reason)) << c.name;
  }
}

TEST(DecodeListTest, DuplicatesKeepTheFirstEntry) {
  // Same id as kID1 but a higher revision, so the surviving revision 2 shows that position decides
  // and not the revision.
  const std::string upper_again = Proposal("0A5B3C4D-1E2F-4A6B-8C7D-9E0F1A2B3C4D", 7);
  auto got =
      DecodeList(List({Proposal(kID1, 2), upper_again, Proposal(kID2, 0), Proposal(kID2, 1)}));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->list.Assignments.size(), 1u);
  EXPECT_EQ(got->list.Assignments[0].revision, 2);
  // In list order: the repeat of kID1, then kID2 refused for revision 0, then kID2 at revision 1
  // refused because the entry before it had claimed the id.
  ASSERT_EQ(got->invalid.size(), 3u);
  EXPECT_EQ(got->invalid[0].Reason,
            "duplicate assignment id 0a5b3c4d-1e2f-4a6b-8c7d-9e0f1a2b3c4d in the list");
  EXPECT_EQ(got->invalid[0].ID, "");
  EXPECT_EQ(got->invalid[1].ID, kID2);
  EXPECT_EQ(got->invalid[2].Reason,
            "duplicate assignment id 1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d in the list");
}

TEST(DecodeListTest, EmptyAssignmentsAndAbsentRenewals) {
  auto got = DecodeList(fmt::format(R"({{"organization_id":"{}","assignments":[]}})", kOrg));
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->list.Assignments, IsEmpty());
  EXPECT_THAT(got->list.RenewalRequests, IsEmpty());
  EXPECT_THAT(got->list.SkippedRenewalRequests, IsEmpty());
}

TEST(DecodeListTest, RenewalRequests) {
  // The fourth request repeats the first id with another certificate and is still a duplicate. The
  // fifth has both a bad id and an unknown key; strict binding runs first, so the key gives the
  // reason.
  std::vector<std::string> renewals = {
      Renewal(kID1, "web"),
      Renewal("not-a-uuid", "web"),
      Renewal(kID2, "bad id!"),
      Renewal(std::string("0A5B3C4D-1E2F-4A6B-8C7D-9E0F1A2B3C4D"), "other"),
      R"({"id":"x","certificate_id":"web","more":1})",
  };
  // Brings the total to 70, so the decoder stops at position 64 and the last six requests are
  // never read.
  for (int i = 0; i < 65; i++) {
    renewals.push_back(Renewal(fmt::format("00000000-0000-4000-8000-{:012d}", i + 1), "web"));
  }
  auto got = DecodeList(List({}, renewals));
  ASSERT_TRUE(got.has_value());
  // 64 entries are looked at: 5 above and 59 valid ones.
  EXPECT_EQ(got->list.RenewalRequests.size(), 1u + 59u);
  EXPECT_THAT(got->list.SkippedRenewalRequests,
              ElementsAre("renewal request id is not a UUID",
                          "renewal request 1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d names an invalid "
                          "certificate ID",
                          "duplicate renewal request id 0a5b3c4d-1e2f-4a6b-8c7d-9e0f1a2b3c4d in "
                          "the list",
                          HasSubstr("unsupported renewal request: "),
                          "more than 64 renewal requests; the rest wait for a later poll"));
}

}  // namespace
}  // namespace corvane::assignments
