/*
 * Scripts the fake platform's answers, calls the operations, then checks both sides: the result
 * the caller gets and the request the fake recorded. Ids go in upper case and are expected in
 * lower case, in the paths as in the decoded list. Request counts prove what a result cannot show,
 * namely that a refusal came before any request or that an attempt was or was not repeated.
 */
#include "cloud/assignments_api.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assignments/capabilities.h"
#include "cloud/endpoint_test_util.h"

namespace corvane::cloud {
namespace {

using testing::FakeAnswer;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kOrg = "6f1c2b1e-0d43-4e1a-9a57-2c0f7b3e9d10";
constexpr std::string_view kID = "0A5B3C4D-1E2F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr std::string_view kLowerID = "0a5b3c4d-1e2f-4a6b-8c7d-9e0f1a2b3c4d";

// The one assignment has revision 0, which the decoder refuses, so a good answer yields an empty
// Assignments and one Invalid entry. The renewal request is sound and must survive beside it.
std::string ListBody() {
  return fmt::format(
      R"({{"organization_id":"{}","poll_interval_seconds":60,"assignments":[{{"id":"{}","revision":0}}],)"
      R"("renewal_requests":[{{"id":"{}","certificate_id":"web"}}]}})",
      kOrg, kID, kID);
}

// With an empty pad the canonical text is 10 bytes long, and each further letter p adds one byte,
// so a test can hit an exact document size.
struct Pad {
  std::string pad{};
  static const base::json::Table<Pad>& JsonTable() {
    static const base::json::Table<Pad> table{base::json::Field("pad", &Pad::pad)};
    return table;
  }
};

class AssignmentsAPITest : public EndpointTest {
 protected:
  const std::string list_path_ = Path("agents/workflow-assignments");
};

TEST_F(AssignmentsAPITest, PollDecodesTheList) {
  fake_.Answer("GET", list_path_, {.body = ListBody(), .headers = {{"ETag", "\"v7\""}}});
  auto got = WorkflowAssignments(client_, ctx_, Base(), key_, "\"v6\"");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->NotModified);
  EXPECT_EQ(got->ETag, "\"v7\"");
  EXPECT_EQ(got->OrganizationID, kOrg);
  EXPECT_EQ(got->PollIntervalSeconds, 60);
  EXPECT_THAT(got->Assignments, IsEmpty());
  ASSERT_EQ(got->Invalid.size(), 1u);
  EXPECT_EQ(got->Invalid[0].ID, kLowerID);
  ASSERT_EQ(got->RenewalRequests.size(), 1u);
  EXPECT_EQ(OnlyRequest().Header("If-None-Match"), "\"v6\"");
  EXPECT_THAT(fake_.HeaderFaults(), IsEmpty());
}

TEST_F(AssignmentsAPITest, EntityTags) {
  struct Case {
    std::string name;
    std::string etag;        // passed
    std::string answer_tag;  // sent back
    bool header_sent;
    std::string want_tag;
  };
  // The first three cases vary the tag passed in and put the limit between 256 and 257 bytes. The
  // last one sends a good tag and is answered with one of 300 bytes, which must leave the result's
  // tag empty without failing the poll.
  const Case cases[] = {
      {"empty", "", "\"a\"", false, "\"a\""},
      {"257 bytes", std::string(257, 'e'), "\"a\"", false, "\"a\""},
      {"256 bytes", std::string(256, 'e'), "\"a\"", true, "\"a\""},
      {"answer tag of 300 bytes", "\"x\"", std::string(300, 't'), true, ""},
  };
  for (const auto& c : cases) {
    fake_.Answer("GET", list_path_, {.body = ListBody(), .headers = {{"ETag", c.answer_tag}}});
    auto got = WorkflowAssignments(client_, ctx_, Base(), key_, c.etag);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->ETag, c.want_tag) << c.name;
    EXPECT_EQ(fake_.Requests().back().HeaderCount("If-None-Match"), c.header_sent ? 1u : 0u)
        << c.name;
  }
}

TEST_F(AssignmentsAPITest, NotModified) {
  // The empty tag sends no condition, yet a 304 still counts as unchanged and returns the empty
  // tag.
  for (std::string etag : {"\"v6\"", ""}) {
    fake_.Answer("GET", list_path_, {.status = 304});
    auto got = WorkflowAssignments(client_, ctx_, Base(), key_, etag);
    ASSERT_TRUE(got.has_value()) << etag;
    EXPECT_TRUE(got->NotModified);
    EXPECT_EQ(got->ETag, etag);
    EXPECT_TRUE(got->OrganizationID.empty());
  }
}

TEST_F(AssignmentsAPITest, PollFailures) {
  struct Case {
    std::string name;
    std::vector<FakeAnswer> answers;
    std::string error;
  };
  // The first two bodies are not JSON and share the client's error. The third parses, but its
  // organization id x is refused, so the message comes from the list decoder. The last two keep
  // the HTTP status in the message.
  const Case cases[] = {
      {"empty body", {{.body = ""}}, "invalid Corvane JSON response"},
      {"not JSON", {{.body = "{"}}, "invalid Corvane JSON response"},
      {"list refused",
       {{.body = R"({"organization_id":"x"})"}},
       "invalid assignment list from Corvane: the organization id is missing"},
      {"unsupported", {{.status = 404}}, "Corvane HTTP 404"},
      {"retried then refused",
       {{.status = 503}, {.status = 503}, {.status = 503}},
       "Corvane HTTP 503"},
  };
  for (const auto& c : cases) {
    fake_.Script("GET", list_path_, c.answers);
    auto got = WorkflowAssignments(client_, ctx_, Base(), key_, "");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  fake_.Answer("GET", list_path_, {.status = 501});
  EXPECT_TRUE(AssignmentsUnsupported(WorkflowAssignments(client_, ctx_, Base(), key_, "").error()));
}

TEST_F(AssignmentsAPITest, ReportWorkflowAssignment) {
  const std::string path = Path(fmt::format("agents/workflow-assignments/{}/status", kLowerID));
  fake_.Answer("POST", path, {.body = R"({"state":"applied","revision":4})"});
  std::string reason;
  // Each round adds one character of two bytes, giving 2001 characters in 4002 bytes. Cut by
  // characters, 4000 bytes remain; a cut by bytes would leave 2000.
  for (int i = 0; i < 2001; i++) reason += "\xc3\xa9";
  assignments::Report report{.revision = 4,
                             .state = "applied",
                             .reason = reason,
                             .reported_at = base::Time::Date(2026, 1, 2)};
  auto got = ReportWorkflowAssignment(client_, ctx_, Base(), key_, kID, report);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->state, "applied");
  EXPECT_EQ(got->revision, 4);
  EXPECT_EQ(OnlyRequest().body, R"({"revision":4,"state":"applied","reason":")" +
                                    reason.substr(0, 4000) +
                                    R"(","reported_at":"2026-01-02T00:00:00Z"})");

  // The bad id sends nothing, so the three requests counted at the end are the accepted report,
  // the 409 and the 503.
  EXPECT_EQ(ReportWorkflowAssignment(client_, ctx_, Base(), key_, "x", report).error().message(),
            "invalid assignment id");
  fake_.Answer("POST", path, {.status = 409});
  EXPECT_TRUE(
      ReportRejected(ReportWorkflowAssignment(client_, ctx_, Base(), key_, kID, report).error()));
  fake_.Answer("POST", path, {.status = 503});
  EXPECT_FALSE(ReportWorkflowAssignment(client_, ctx_, Base(), key_, kID, report).has_value());
  EXPECT_EQ(fake_.Requests().size(), 3u) << "one attempt each";
}

TEST_F(AssignmentsAPITest, Capabilities) {
  // The 503 forces a second attempt, and the size of its body shows that the document is sent
  // whole again.
  fake_.Script("PUT", Path("agents/capabilities"), {{.status = 503}, {.body = ""}});
  const std::string at_limit(assignments::kMaxCapabilitiesBytes - std::string(R"({"pad":""})").size(), 'p');
  ASSERT_TRUE(PutCapabilities(client_, ctx_, Base(), key_, Pad{.pad = at_limit}).has_value());
  auto sent = fake_.Requests("PUT", Path("agents/capabilities"));
  ASSERT_EQ(sent.size(), 2u) << "retried";
  EXPECT_EQ(sent[1].body.size(), assignments::kMaxCapabilitiesBytes);

  // One more letter makes 262145 bytes. The request count stays at 2, as the size is checked
  // before the call.
  auto over = PutCapabilities(client_, ctx_, Base(), key_, Pad{.pad = at_limit + "p"});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "the capabilities report is 262145 bytes; the limit is 262144");
  EXPECT_EQ(fake_.Requests().size(), 2u);

  struct Doc {
    std::string zeta{};
    int64_t alpha = 0;
    static const base::json::Table<Doc>& JsonTable() {
      static const base::json::Table<Doc> table{base::json::Field("zeta", &Doc::zeta),
                                                base::json::Field("alpha", &Doc::alpha)};
      return table;
    }
  };
  fake_.Answer("PUT", Path("agents/capabilities"), {.body = ""});
  ASSERT_TRUE(PutCapabilities(client_, ctx_, Base(), key_, Doc{.zeta = "<z>", .alpha = 2}));
  EXPECT_EQ(fake_.Requests().back().body, R"({"alpha":2,"zeta":"\u003cz\u003e"})");
  EXPECT_THAT(fake_.HeaderFaults(), IsEmpty());
}

TEST_F(AssignmentsAPITest, ReportRenewalRequest) {
  const std::string path = Path(fmt::format("agents/renewal-requests/{}/status", kLowerID));
  fake_.Answer("POST", path, {.body = ""});
  struct Case {
    std::string name;
    std::string reason;
    std::string sent;  // the reason as sent
  };
  // In the first case 511 letters, a two-byte character and an x make 514 bytes. The cut at 512
  // leaves one byte of the split character, which is dropped, so 511 are sent rather than 512.
  const Case cases[] = {
      {"split character dropped", std::string(511, 'r') + "\xc3\xa9" + "x", std::string(511, 'r')},
      {"cut to 512 bytes", std::string(600, 'r'), std::string(512, 'r')},
      {"512 bytes unchanged", std::string(512, 'r'), std::string(512, 'r')},
  };
  for (const auto& c : cases) {
    RenewalRequestStatus status{.State = "done", .Reason = c.reason};
    ASSERT_TRUE(ReportRenewalRequest(client_, ctx_, Base(), key_, kID, status).has_value());
    // The whole body is compared, so members left unset must appear as empty strings and the unset
    // time as the first day of year 1.
    EXPECT_EQ(fake_.Requests().back().body,
              R"({"state":"done","reason_code":"","reason":")" + c.sent +
                  R"(","certificate_id":"","job_id":"","fingerprint_sha256":"",)"
                  R"("reported_at":"0001-01-01T00:00:00Z"})")
        << c.name;
  }
  EXPECT_EQ(ReportRenewalRequest(client_, ctx_, Base(), key_, "r-1", {}).error().message(),
            "invalid renewal request id");
  fake_.Answer("POST", path, {.status = 404});
  EXPECT_TRUE(RenewalRequestStatusTerminal(
      ReportRenewalRequest(client_, ctx_, Base(), key_, kID, {}).error()));
}

}  // namespace
}  // namespace corvane::cloud
