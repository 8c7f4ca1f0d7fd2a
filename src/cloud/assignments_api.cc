/*
 * Turns each exchange with the platform into one client call, taking method, route, retry rule and
 * answer limit from the endpoint's constant. Ids and document sizes are checked first, so a
 * malformed id or an oversized document fails without a request, while over-long reasons are cut
 * instead of refused. The poll alone goes through callFull, as it sends a conditional header and
 * reads one from the answer; it keeps the body during the call and decodes it afterwards.
 */
#include "cloud/assignments_api.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "assignments/capabilities.h"
#include "base/json/reader.h"
#include "base/strings.h"
#include "cloud/text_cut.h"
#include "config/identifiers.h"

namespace corvane::cloud {
namespace {

// A carriage return or line feed would end the header line, so a tag holding one is unusable. The
// same test guards the tag sent and the tag received: 256 bytes pass, 257 do not.
bool UsableETag(std::string_view tag) {
  return !tag.empty() && tag.size() <= kMaxETagBytes &&
         tag.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

const base::json::Table<RenewalRequestStatus>& RenewalRequestStatus::JsonTable() {
  using base::json::Field;
  static const base::json::Table<RenewalRequestStatus> table{
      Field("state", &RenewalRequestStatus::State),
      Field("reason_code", &RenewalRequestStatus::ReasonCode),
      Field("reason", &RenewalRequestStatus::Reason),
      Field("certificate_id", &RenewalRequestStatus::CertificateID),
      Field("job_id", &RenewalRequestStatus::JobID),
      Field("fingerprint_sha256", &RenewalRequestStatus::FingerprintSHA256),
      Field("reported_at", &RenewalRequestStatus::ReportedAt),
  };
  return table;
}

base::Result<AssignmentList> WorkflowAssignments(const Client& client, const base::Context& ctx,
                                                 std::string_view base,
                                                 const base::SecretBuffer& key,
                                                 std::string_view etag) {
  std::map<std::string, std::string> headers;
  if (UsableETag(etag)) headers["If-None-Match"] = std::string(etag);

  // The list is decoded by the assignments package's own rules; here it need only be one JSON
  // value, kept as received.
  std::string rawBody;
  Output keep = Output::Decoder([&rawBody](std::string_view body) -> base::Status {
    // A body that is not JSON fails inside the call and surfaces as the client's own error, while
    // a list that breaks the assignment rules fails later with DecodeList's message.
    if (base::Result<base::json::Value> v = base::json::Parse(body); !v) {
      return base::Fail(v.error());
    }
    rawBody = std::string(body);
    return base::Ok();
  });
  std::string answered_tag;
  HeaderCapture capture = [&answered_tag](const platform::HttpHeaders& h) {
    const std::string tag = h.Get("ETag");
    // A tag that fails the test leaves answered_tag empty, and a caller that passes the empty tag
    // back then polls without a condition.
    if (UsableETag(tag)) answered_tag = tag;
  };
  base::Result<base::Time> done = client.callFull(
      ctx, kWorkflowAssignmentsEndpoint.method, API(base, Route(kWorkflowAssignmentsEndpoint)), key,
      Input(), keep, kWorkflowAssignmentsEndpoint.retry, kWorkflowAssignmentsEndpoint.answer_limit,
      headers, capture);
  if (!done) {
    // The client reports 304 as an error, so it is picked out before other failures are passed on.
    // The result repeats the tag passed in, so the caller can store it just as after a full
    // answer.
    if (const HTTPError* h = done.error().As<HTTPError>(); h != nullptr && h->Status == 304) {
      AssignmentList unchanged;
      unchanged.ETag = std::string(etag);
      unchanged.NotModified = true;
      return unchanged;
    }
    return base::Fail(done.error());
  }

  base::Result<assignments::DecodedList> decoded = assignments::DecodeList(rawBody);
  if (!decoded) return base::Fail(decoded.error());
  AssignmentList out;
  // The assignment fills only the ListResponse part of out; the members AssignmentList adds are
  // set separately, and NotModified keeps its false.
  static_cast<assignments::ListResponse&>(out) = std::move(decoded->list);
  out.Invalid = std::move(decoded->invalid);
  out.ETag = std::move(answered_tag);
  return out;
}

base::Result<assignments::ReportResponse> ReportWorkflowAssignment(
    const Client& client, const base::Context& ctx, std::string_view base,
    const base::SecretBuffer& key, std::string_view id, assignments::Report report) {
  if (!config::ValidUUID(id)) return base::Fail("invalid assignment id");
  // The limit counts characters, not bytes: 2001 two-byte characters are cut to 2000, which is
  // 4000 bytes. The report is a by-value copy, so the caller's reason stays whole.
  report.reason = FirstCharacters(report.reason, kMaxAssignmentReasonCharacters);
  assignments::ReportResponse answer;
  base::Result<base::Time> done = client.callLimited(
      ctx, kReportWorkflowAssignmentEndpoint.method,
      API(base, Route(kReportWorkflowAssignmentEndpoint, base::ToLowerASCII(id))), key,
      Input::JSON(report), Output::Into(answer), kReportWorkflowAssignmentEndpoint.retry,
      kReportWorkflowAssignmentEndpoint.answer_limit);
  if (!done) return base::Fail(done.error());
  return answer;
}

base::Status putCanonicalCapabilities(const Client& client, const base::Context& ctx,
                                      std::string_view base, const base::SecretBuffer& key,
                                      std::string canonical) {
  if (canonical.size() > assignments::kMaxCapabilitiesBytes) {
    return base::Fail(fmt::format("the capabilities report is {} bytes; the limit is {}",
                                  canonical.size(), assignments::kMaxCapabilitiesBytes));
  }
  base::Result<base::Time> done = client.callLimited(
      ctx, kPutCapabilitiesEndpoint.method, API(base, Route(kPutCapabilitiesEndpoint)), key,
      Input::Raw(std::move(canonical)), Output(), kPutCapabilitiesEndpoint.retry,
      kPutCapabilitiesEndpoint.answer_limit);
  if (!done) return base::Fail(done.error());
  return base::Ok();
}

base::Status ReportRenewalRequest(const Client& client, const base::Context& ctx,
                                  std::string_view base, const base::SecretBuffer& key,
                                  std::string_view id, RenewalRequestStatus status) {
  if (!config::ValidUUID(id)) return base::Fail("invalid renewal request id");
  // The cut is by bytes and can split a character. With 511 one-byte characters and then a
  // two-byte one, the first 512 bytes end in half a character, which DropInvalidUTF8 removes, so
  // 511 are sent. A reason within the limit skips this step.
  if (status.Reason.size() > kMaxRenewalReasonBytes) {
    status.Reason =
        DropInvalidUTF8(std::string_view(status.Reason).substr(0, kMaxRenewalReasonBytes));
  }
  base::Result<base::Time> done =
      client.callLimited(ctx, kReportRenewalRequestEndpoint.method,
                         API(base, Route(kReportRenewalRequestEndpoint, base::ToLowerASCII(id))),
                         key, Input::JSON(status), Output(), kReportRenewalRequestEndpoint.retry,
                         kReportRenewalRequestEndpoint.answer_limit);
  if (!done) return base::Fail(done.error());
  return base::Ok();
}

}  // namespace corvane::cloud
