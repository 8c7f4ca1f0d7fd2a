/*
 * Turns the text of an assignment poll answer into a DecodedList, or into one error for the whole
 * list. DecodeList checks size, JSON, organization id and assignment count in that order, and
 * reads single entries only after these pass. The two entry decoders then walk the envelope's
 * undecoded values and fill the same output, lower-casing ids as they go. An entry that fails
 * leaves a reason behind and the walk goes on to the next one.
 */
#include "assignments/list.h"

#include <fmt/format.h>

#include <set>
#include <string>

#include "base/json/reader.h"
#include "base/strings.h"
#include "config/identifiers.h"

namespace corvane::assignments {
namespace {

constexpr std::string_view kRefused = "invalid assignment list from Corvane: ";

struct Envelope {
  std::string organization_id;
  int64_t poll_interval_seconds = 0;
  // Held undecoded, so a wrong type or unknown key inside one entry shows up in BindEntry for that
  // entry and does not fail the envelope.
  std::vector<json::Value> assignments;
  std::vector<json::Value> renewal_requests;

  static const json::Table<Envelope>& JsonTable() {
    static const json::Table<Envelope> table{
        json::Field("organization_id", &Envelope::organization_id),
        json::Field("poll_interval_seconds", &Envelope::poll_interval_seconds),
        json::Field("assignments", &Envelope::assignments),
        json::Field("renewal_requests", &Envelope::renewal_requests),
    };
    return table;
  }
};

// What a proposal that failed strict decoding may still tell: enough to refuse its revision.
struct Identity {
  std::string id;
  int64_t revision = 0;

  static const json::Table<Identity>& JsonTable() {
    static const json::Table<Identity> table{
        json::Field("id", &Identity::id),
        json::Field("revision", &Identity::revision),
    };
    return table;
  }
};

// Entries were bounded by the envelope's strict reading; each is bound again on its own, unknown
// keys refused, with positions that point into the list's text.
template <class T>
base::Status BindEntry(const json::Value& entry, std::string_view text, T& out, bool strict) {
  return json::Bind(entry, out, {.source = text, .disallow_unknown = strict});
}

void DecodeAssignments(const Envelope& envelope, std::string_view text, DecodedList& out) {
  std::set<std::string> seen;
  for (const json::Value& entry : envelope.assignments) {
    Assignment a;
    if (base::Status s = BindEntry(entry, text, a, true); !s) {
      Invalid bad{.Reason = "unsupported assignment document: " + s.error().message()};
      Identity identity;
      // This second reading ignores unknown keys, so a proposal with an extra key is still refused
      // under its id and revision. If it fails too, as with a revision sent as text, ID stays
      // empty and Revision 0.
      if (BindEntry(entry, text, identity, false) && config::ValidUUID(identity.id)) {
        bad.ID = base::ToLowerASCII(identity.id);
        bad.Revision = identity.revision;
      }
      out.invalid.push_back(std::move(bad));
      continue;
    }
    if (!config::ValidUUID(a.id)) {
      out.invalid.push_back({.Reason = "assignment id is not a UUID"});
      continue;
    }
    a.id = base::ToLowerASCII(a.id);
    // The id is claimed before the revision check: an entry at revision 0 followed by the same id
    // at revision 1 yields two invalid entries. Folding case first makes two spellings of one UUID
    // collide. ID stays empty here, since that id belongs to the entry seen first.
    if (!seen.insert(a.id).second) {
      out.invalid.push_back({.Reason = "duplicate assignment id " + a.id + " in the list"});
      continue;
    }
    if (a.revision < 1) {
      out.invalid.push_back({.ID = a.id,
                             .Revision = a.revision,
                             .Reason = "assignment revision must be 1 or greater"});
      continue;
    }
    a.organization_id = base::ToLowerASCII(a.organization_id);
    a.issuer.ca_id = base::ToLowerASCII(a.issuer.ca_id);
    for (DNSDelegationRef& d : a.dns_delegations) d.id = base::ToLowerASCII(d.id);
    out.list.Assignments.push_back(std::move(a));
  }
}

void DecodeRenewalRequests(const Envelope& envelope, std::string_view text, ListResponse& out) {
  std::set<std::string> seen;
  for (size_t position = 0; position < envelope.renewal_requests.size(); position++) {
    // Counts entries looked at, not entries accepted, so skipped ones use up the limit too. With
    // 70 requests, positions 0 to 63 are read and position 64 adds one text for all the rest.
    if (position == kMaxRenewalRequests) {
      out.SkippedRenewalRequests.push_back(fmt::format(
          "more than {} renewal requests; the rest wait for a later poll", kMaxRenewalRequests));
      return;
    }
    RenewalRequest r;
    if (base::Status s = BindEntry(envelope.renewal_requests[position], text, r, true); !s) {
      out.SkippedRenewalRequests.push_back("unsupported renewal request: " + s.error().message());
      continue;
    }
    if (!config::ValidUUID(r.id)) {
      out.SkippedRenewalRequests.push_back("renewal request id is not a UUID");
      continue;
    }
    r.id = base::ToLowerASCII(r.id);
    if (!config::ValidID(r.certificate_id)) {
      out.SkippedRenewalRequests.push_back("renewal request " + r.id +
                                           " names an invalid certificate ID");
      continue;
    }
    // Comes after the certificate check, so a request with an invalid certificate ID does not
    // claim its id and a later good one can still use it.
    if (!seen.insert(r.id).second) {
      out.SkippedRenewalRequests.push_back("duplicate renewal request id " + r.id + " in the list");
      continue;
    }
    out.RenewalRequests.push_back(std::move(r));
  }
}

}  // namespace

base::Result<DecodedList> DecodeList(std::string_view data) {
  if (data.size() > kMaxListBytes) {
    return base::Fail("assignment list exceeds the supported size");
  }
  Envelope envelope;
  if (base::Status s = json::StrictKeys(data, envelope, kMaxListBytes); !s) {
    return base::Fail(std::string(kRefused) + s.error().message());
  }
  // A missing key leaves the string empty, which fails here just like a malformed id, so both give
  // this same message.
  if (!config::ValidUUID(envelope.organization_id)) {
    return base::Fail(std::string(kRefused) + "the organization id is missing");
  }
  if (envelope.assignments.size() > kMaxAssignments) {
    return base::Fail(fmt::format("{}more than {} assignments", kRefused, kMaxAssignments));
  }
  DecodedList out;
  out.list.OrganizationID = base::ToLowerASCII(envelope.organization_id);
  out.list.PollIntervalSeconds = envelope.poll_interval_seconds;
  const std::string_view text = json::SkipBOM(data);
  DecodeAssignments(envelope, text, out);
  DecodeRenewalRequests(envelope, text, out.list);
  return out;
}

}  // namespace corvane::assignments
