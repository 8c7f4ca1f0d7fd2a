/*
 * Fetches monitoring work from the platform and sends results back: lists of CRL monitors and
 * certificate templates, the policy of ignored certificates, and leased endpoints. Each request
 * goes through Client::callLimited with the method, retry rule and answer limit of its Endpoint
 * constant. What comes back as lists, leases or policy is checked before a caller sees it, and one
 * bad entry fails the whole answer. Claim and Recheck share Lease, which moves expiry times to the
 * local clock; the row's ID and LeaseToken are then needed by ManagedResult or ManagedPolicySkip.
 */
#include "cloud/monitoring.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "config/identifiers.h"
#include "config/ip_literal.h"

namespace corvane::cloud {

namespace json = base::json;
using json::Field;
using json::Optional;

namespace {

// These limits are compared with std::string sizes, so they count bytes: a name in a non-Latin
// script reaches them with fewer characters.
constexpr size_t kMaxMonitorIDBytes = 128;
constexpr size_t kMaxMonitorSourceBytes = 2048;
constexpr size_t kMaxTemplateNameBytes = 255;
constexpr size_t kMaxManagedHostBytes = 253;
constexpr size_t kMaxManagedLabelBytes = 4096;

// True for empty text as well as for text of white space alone.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

base::Status validAdcsTemplate(const AdcsTemplate& t) {
  if (Blank(t.TemplateName) || t.TemplateName.size() > kMaxTemplateNameBytes) {
    return base::Fail("invalid AD CS template name");
  }
  return base::Ok();
}

// GETs `route` page by page (offset, limit 500) and checks every entry with `check`.
template <class T, class Check>
base::Result<std::vector<T>> PagedList(const Client& client, const base::Context& ctx,
                                       std::string_view base, const base::SecretBuffer& key,
                                       const Endpoint& endpoint, Check check,
                                       std::string_view limit_error) {
  std::vector<T> out;
  // The loop has no end condition of its own. It stops at a page shorter than kPageSize, at a 404,
  // at another error or at the entry limit. A list of exactly one full page therefore costs a
  // second request, which comes back empty.
  for (size_t offset = 0;; offset += kPageSize) {
    // A new vector for each round, so that `check` and the count below see this page's entries
    // only.
    std::vector<T> page;
    const std::string url =
        fmt::format("{}?offset={}&limit={}", API(base, Route(endpoint)), offset, kPageSize);
    base::Result<base::Time> done =
        client.callLimited(ctx, endpoint.method, url, key, Input(), Output::Into(page),
                           endpoint.retry, endpoint.answer_limit);
    if (!done) {
      // A 404 ends the list without an error. On the first page the caller gets an empty list,
      // which looks the same as a platform with no entries; on a later page it gets what was
      // collected so far.
      if (const HTTPError* h = done.error().As<HTTPError>(); h != nullptr && h->Status == 404) {
        return out;
      }
      return base::Fail(done.error());
    }
    // The whole page is checked before any of it joins the result, and a failure drops the earlier
    // pages too, so a caller never works with part of a list.
    for (const T& entry : page) {
      if (base::Status s = check(entry); !s) return base::Fail(s.error());
    }
    const size_t got = page.size();
    out.insert(out.end(), std::make_move_iterator(page.begin()),
               std::make_move_iterator(page.end()));
    // Tested before the exit for a short page, so the limit holds for the last page as well. It
    // also ends the loop when a server keeps sending full pages.
    if (out.size() > kMaxListedEntries) return base::Fail(std::string(limit_error));
    if (got < kPageSize) return out;
  }
}

// What the platform says about the API key. With its defaults it selects no organization:
// all_organizations is false and organization_ids is empty, which IgnoredCertificates refuses.
struct Identity {
  std::string tenant_id{};
  bool all_organizations = false;
  std::vector<std::string> organization_ids{};

  static const json::Table<Identity>& JsonTable() {
    static const json::Table<Identity> table{
        Field("tenant_id", &Identity::tenant_id),
        Field("all_organizations", &Identity::all_organizations),
        Field("organization_ids", &Identity::organization_ids),
    };
    return table;
  }
};

struct IgnoredEntry {
  std::string fingerprint_sha256{};
  static const json::Table<IgnoredEntry>& JsonTable() {
    static const json::Table<IgnoredEntry> table{
        Field("fingerprint_sha256", &IgnoredEntry::fingerprint_sha256)};
    return table;
  }
};

// Accepts 64 lowercase hex digits, the 32 bytes of a SHA-256. Uppercase is refused, so the caller
// has to lower the text first.
bool ValidHexSHA256(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Leases endpoints through `endpoint` with `body`, then checks and re-bases the batch.
template <class Body>
base::Result<std::vector<ManagedEndpoint>> Lease(const Client& client, const base::Context& ctx,
                                                 std::string_view base,
                                                 const base::SecretBuffer& key,
                                                 const Endpoint& endpoint, const Body& body) {
  std::vector<ManagedEndpoint> rows;
  base::Result<base::Time> date =
      client.callLimited(ctx, endpoint.method, API(base, Route(endpoint)), key, Input::JSON(body),
                         Output::Into(rows), endpoint.retry, endpoint.answer_limit);
  // Read straight after the call, before anything else, because validateLeases adds the remaining
  // lease time to it. A later reading would make each lease look longer than it is.
  const base::Time received = client.clock->Now();
  if (!date) return base::Fail(date.error());
  // The time that the call returned serves as the server's clock, and `received` as the local one.
  return validateLeases(std::move(rows), *date, received);
}

struct ClaimBody {
  std::string computer_name{};
  static const json::Table<ClaimBody>& JsonTable() {
    static const json::Table<ClaimBody> table{Field("computer_name", &ClaimBody::computer_name)};
    return table;
  }
};

// The answer to one leased endpoint. ManagedResult derives `success` from the certificate, so the
// two cannot disagree.
struct ResultBody {
  json::Value certificate{};
  std::string error{};
  std::string lease_token{};
  bool success = false;
  static const json::Table<ResultBody>& JsonTable() {
    static const json::Table<ResultBody> table{
        Field("certificate", &ResultBody::certificate),
        Field("error", &ResultBody::error),
        Field("lease_token", &ResultBody::lease_token),
        Field("success", &ResultBody::success),
    };
    return table;
  }
};

struct SkipBody {
  std::string lease_token{};
  std::string status{};
  static const json::Table<SkipBody>& JsonTable() {
    static const json::Table<SkipBody> table{
        Field("lease_token", &SkipBody::lease_token),
        Field("status", &SkipBody::status),
    };
    return table;
  }
};

// Run before a row is reported: its ID becomes part of the request's route and its LeaseToken part
// of the body, so a malformed row fails here and sends nothing.
base::Status CheckRowIdentity(const ManagedEndpoint& row) {
  if (!config::ValidUUID(row.ID) || !config::ValidUUID(row.LeaseToken)) {
    return base::Fail("invalid managed endpoint identity");
  }
  return base::Ok();
}

}  // namespace

const json::Table<CrlMonitor>& CrlMonitor::JsonTable() {
  // A local static is built on the first call, also when several threads arrive at once, and the
  // returned reference stays valid after that. The tables below work the same way.
  static const json::Table<CrlMonitor> table{
      Field("id", &CrlMonitor::ID),
      Field("source", &CrlMonitor::Source),
      Field("source_kind", &CrlMonitor::SourceKind),
      Field("label", &CrlMonitor::Label),
      Field("agent_computer_name", &CrlMonitor::AgentComputerName),
      Field("origin", &CrlMonitor::Origin),
      Field("is_paused", &CrlMonitor::IsPaused),
  };
  return table;
}

const json::Table<CrlReportAck>& CrlReportAck::JsonTable() {
  static const json::Table<CrlReportAck> table{
      Field("id", &CrlReportAck::ID),
      Field("status", &CrlReportAck::Status),
      Field("origin", &CrlReportAck::Origin),
      Field("crl_changed", &CrlReportAck::CrlChanged),
      Field("revoked_wanted", &CrlReportAck::RevokedWanted),
  };
  return table;
}

const json::Table<CrlRevokedAck>& CrlRevokedAck::JsonTable() {
  static const json::Table<CrlRevokedAck> table{
      Field("status", &CrlRevokedAck::Status),
      Field("accepted", &CrlRevokedAck::Accepted),
      Field("synced", &CrlRevokedAck::Synced),
  };
  return table;
}

const json::Table<AdcsTemplate>& AdcsTemplate::JsonTable() {
  static const json::Table<AdcsTemplate> table{
      Field("template_name", &AdcsTemplate::TemplateName),
      Field("label", &AdcsTemplate::Label),
      Field("is_paused", &AdcsTemplate::IsPaused),
  };
  return table;
}

const json::Table<ManagedEndpoint>& ManagedEndpoint::JsonTable() {
  static const json::Table<ManagedEndpoint> table{
      Field("id", &ManagedEndpoint::ID),
      Field("hostname", &ManagedEndpoint::Hostname),
      Field("port", &ManagedEndpoint::Port),
      Field("label", &ManagedEndpoint::Label),
      Field("lease_token", &ManagedEndpoint::LeaseToken),
      Field("lease_expires_at", &ManagedEndpoint::LeaseExpiresAt),
  };
  return table;
}

const json::Table<RecheckRequest>& RecheckRequest::JsonTable() {
  static const json::Table<RecheckRequest> table{
      Field("computer_name", &RecheckRequest::ComputerName),
      Field("endpoint_ids", &RecheckRequest::EndpointIDs),
      Field("hostnames", &RecheckRequest::Hostnames),
      Field("reason", &RecheckRequest::Reason),
      Optional("renewal_id", &RecheckRequest::RenewalID),
      Optional("certificate_thumbprint", &RecheckRequest::CertificateThumbprint),
  };
  return table;
}

// Looks for U+0000 to U+001F and U+007F and stops at the first one. Other code points pass, and
// empty text has none.
bool controlCharacters(std::string_view text) {
  // The loop head has no step because characters differ in length: `pos` moves on by the size that
  // DecodeRune reports.
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(text.substr(pos), size);
    if (r < 0x20 || r == 0x7F) return true;
    pos += size;
  }
  return false;
}

// The checks run in a fixed order, source, kind, then the rest, so an entry with several faults is
// reported by the first of them.
base::Status validCrlMonitor(const CrlMonitor& m) {
  if (Blank(m.Source) || m.Source.size() > kMaxMonitorSourceBytes || controlCharacters(m.Source)) {
    return base::Fail("invalid CRL monitor source");
  }
  // The comparison is exact, so "URL" is refused.
  if (m.SourceKind != "url" && m.SourceKind != "file") {
    return base::Fail("invalid CRL monitor source kind");
  }
  // An ID must have visible text. Label and AgentComputerName may be empty and are only searched
  // for control characters.
  if (Blank(m.ID) || m.ID.size() > kMaxMonitorIDBytes || controlCharacters(m.ID) ||
      controlCharacters(m.Label) || controlCharacters(m.AgentComputerName)) {
    return base::Fail("invalid CRL monitor entry");
  }
  return base::Ok();
}

// Checks a batch of leases and rewrites their expiry times. The rows are taken by value, so they
// can be changed in place and handed back; the first bad row fails the whole batch. An empty batch
// is valid.
base::Result<std::vector<ManagedEndpoint>> validateLeases(std::vector<ManagedEndpoint> rows,
                                                          base::Time serverDate,
                                                          base::Time receivedAt) {
  if (rows.size() > kMaxManagedBatch) return base::Fail("managed endpoint batch limit");
  std::set<std::string> seen;
  for (ManagedEndpoint& row : rows) {
    // insert(...).second is false when the ID was already in the set, which makes a repeated
    // endpoint an error. It runs after the UUID checks, so only well-formed IDs enter the set.
    if (!config::ValidUUID(row.ID) || !config::ValidUUID(row.LeaseToken) ||
        !seen.insert(row.ID).second || row.Port < 1 || row.Port > 65535 ||
        row.Hostname.size() > kMaxManagedHostBytes || row.Label.size() > kMaxManagedLabelBytes ||
        row.LeaseExpiresAt.IsZero()) {
      return base::Fail("invalid managed endpoint response");
    }
    // Without a server time there is nothing to measure against, so LeaseExpiresAt stays as it was
    // sent and its length is not checked.
    if (!serverDate.IsZero()) {
      // Only the difference between two server times is used, so a wrong local clock does not
      // stretch or shorten the lease. With a server time of 12:00:00, an expiry of 12:05:00 and a
      // local clock at 12:03:10, five minutes remain and the new expiry is 12:08:10.
      const base::Duration remaining = row.LeaseExpiresAt.Sub(serverDate);
      // A lease that has just run out is refused, while one of exactly kMaxLease is accepted.
      if (remaining <= base::Duration{} || remaining > kMaxLease) {
        return base::Fail("invalid managed endpoint lease");
      }
      row.LeaseExpiresAt = receivedAt.Add(remaining);
    }
    // A host is either an IP literal or a domain name. The size limit above already ran, so
    // neither parser gets a longer text.
    if (!config::ParseIPLiteral(row.Hostname) && !config::Domain(row.Hostname, false)) {
      return base::Fail("invalid managed endpoint host");
    }
  }
  return rows;
}

base::Result<std::vector<CrlMonitor>> CrlMonitors(const Client& client, const base::Context& ctx,
                                                  std::string_view base,
                                                  const base::SecretBuffer& key) {
  return PagedList<CrlMonitor>(client, ctx, base, key, kCrlMonitorsEndpoint, validCrlMonitor,
                               "CRL monitor list limit exceeded");
}

base::Result<std::vector<AdcsTemplate>> AdcsTemplates(const Client& client,
                                                      const base::Context& ctx,
                                                      std::string_view base,
                                                      const base::SecretBuffer& key) {
  return PagedList<AdcsTemplate>(client, ctx, base, key, kAdcsTemplatesEndpoint, validAdcsTemplate,
                                 "AD CS template list limit exceeded");
}

base::Result<CrlReportAck> ReportCrl(const Client& client, const base::Context& ctx,
                                     std::string_view base, const base::SecretBuffer& key,
                                     const crl::Report& report) {
  // Filled by the call through Output::Into and returned only on success, so a caller never sees a
  // half-read acknowledgement.
  CrlReportAck ack;
  base::Result<base::Time> done =
      client.callLimited(ctx, kReportCrlEndpoint.method, API(base, Route(kReportCrlEndpoint)), key,
                         Input::JSON(report), Output::Into(ack), kReportCrlEndpoint.retry,
                         kReportCrlEndpoint.answer_limit);
  if (!done) return base::Fail(done.error());
  return ack;
}

base::Result<CrlRevokedAck> ReportCrlRevoked(const Client& client, const base::Context& ctx,
                                             std::string_view base, const base::SecretBuffer& key,
                                             const crl::RevokedUpload& upload) {
  CrlRevokedAck ack;
  base::Result<base::Time> done = client.callLimited(
      ctx, kReportCrlRevokedEndpoint.method, API(base, Route(kReportCrlRevokedEndpoint)), key,
      Input::JSON(upload), Output::Into(ack), kReportCrlRevokedEndpoint.retry,
      kReportCrlRevokedEndpoint.answer_limit);
  if (!done) return base::Fail(done.error());
  return ack;
}

base::Result<IgnoredPolicy> IgnoredCertificates(const Client& client, const base::Context& ctx,
                                                std::string_view base,
                                                const base::SecretBuffer& key,
                                                std::string_view selectedOrganization) {
  // Two requests are needed, in this order: the first tells which tenant and organizations the key
  // stands for, and the second asks for the policy of the one organization chosen from that.
  Identity me;
  const Endpoint& who = kIgnoredCertificatesIdentityEndpoint;
  base::Result<base::Time> asked =
      client.callLimited(ctx, who.method, API(base, Route(who)), key, Input(), Output::Into(me),
                         who.retry, who.answer_limit);
  if (!asked) return base::Fail(asked.error());
  // The tenant ID becomes the first half of Scope, so it is checked before the second request is
  // made.
  if (!config::ValidUUID(me.tenant_id)) {
    return base::Fail("the API key did not identify a tenant for ignored-certificate policy");
  }

  std::string organization;
  // A tenant-wide key leaves the choice to the caller, who must name an organization. Otherwise
  // the key itself decides, and the caller's selection can only confirm it.
  if (me.all_organizations) {
    if (!config::ValidUUID(selectedOrganization)) {
      return base::Fail(
          "select the certificate-reporting organization for this tenant-wide API key, or use an "
          "organization-scoped key");
    }
    organization = std::string(selectedOrganization);
  } else {
    // The size is tested first, so element 0 is never read from an empty list. Two or more
    // organizations are refused too, since nothing here could choose between them.
    if (me.organization_ids.size() != 1 || !config::ValidUUID(me.organization_ids[0])) {
      return base::Fail("the API key must identify one organization for certificate reporting");
    }
    organization = me.organization_ids[0];
    // No selection means the key's organization is taken. The comparison ignores case because the
    // same UUID may be written with upper or lower case letters.
    if (!selectedOrganization.empty() &&
        !base::EqualFoldASCII(selectedOrganization, organization)) {
      return base::Fail(
          "the configured policy organization differs from the API key's organization");
    }
  }

  // The organization is a checked UUID, so it needs no escaping as a query value.
  const Endpoint& policy = kIgnoredCertificatesEndpoint;
  // The optional keeps "no list" apart from "empty list": an answer that leaves it unset is
  // refused below, while [] gives a policy without fingerprints.
  std::optional<std::vector<IgnoredEntry>> entries;
  base::Result<base::Time> got = client.callLimited(
      ctx, policy.method, API(base, Route(policy)) + "?organization=" + organization, key, Input(),
      Output::Into(entries), policy.retry, policy.answer_limit);
  if (!got) return base::Fail(got.error());
  if (!entries) return base::Fail("ignored-certificate policy must be a JSON array");
  // Counts the entries as sent, so repeated fingerprints use up the limit as well.
  if (entries->size() > kMaxIgnoredFingerprints) {
    return base::Fail("ignored-certificate policy entry limit exceeded");
  }

  IgnoredPolicy out;
  // Lowered as a whole, so that the same tenant and organization give the same Scope however the
  // platform or the caller wrote them.
  out.Scope = base::ToLowerASCII(me.tenant_id + "/" + organization);
  std::set<std::string> seen;
  for (const IgnoredEntry& entry : *entries) {
    // Trimmed and lowered before the check, which accepts lowercase only, and before the set, so
    // that " AB…" and "ab…" count as one fingerprint.
    std::string fingerprint = base::ToLowerASCII(base::TrimSpace(entry.fingerprint_sha256));
    if (!ValidHexSHA256(fingerprint)) return base::Fail("invalid ignored-certificate fingerprint");
    // The set stores a copy, so the string can still be moved into the list afterwards. The list
    // keeps the order in which fingerprints first appear.
    if (seen.insert(fingerprint).second) out.Fingerprints.push_back(std::move(fingerprint));
  }
  return out;
}

base::Result<std::vector<ManagedEndpoint>> Claim(const Client& client, const base::Context& ctx,
                                                 std::string_view base,
                                                 const base::SecretBuffer& key,
                                                 std::string_view computer) {
  return Lease(client, ctx, base, key, kClaimEndpoint,
               ClaimBody{.computer_name = std::string(computer)});
}

base::Result<std::vector<ManagedEndpoint>> Recheck(const Client& client, const base::Context& ctx,
                                                   std::string_view base,
                                                   const base::SecretBuffer& key,
                                                   const RecheckRequest& request) {
  // Both ends of the range are checked before any request goes out; an empty list would ask for
  // nothing.
  if (request.EndpointIDs.empty() || request.EndpointIDs.size() > kMaxManagedBatch) {
    return base::Fail("recheck requires 1\u201320 endpoint IDs");
  }
  for (const std::string& id : request.EndpointIDs) {
    if (!config::ValidUUID(id)) return base::Fail("invalid managed endpoint identity");
  }
  // The answer takes the same way as a claim: these rows too come back checked, with their expiry
  // on the local clock.
  return Lease(client, ctx, base, key, kRecheckEndpoint, request);
}

base::Status ManagedResult(const Client& client, const base::Context& ctx, std::string_view base,
                           const base::SecretBuffer& key, const ManagedEndpoint& row,
                           const json::Value& certificate, std::string_view probeError) {
  if (base::Status s = CheckRowIdentity(row); !s) return s;
  // A certificate that is not null makes `success` true, and a null one makes it false.
  // `probeError` is sent as given in both cases.
  const ResultBody body{.certificate = certificate,
                        .error = std::string(probeError),
                        .lease_token = row.LeaseToken,
                        .success = !certificate.is_null()};
  // The empty Output asks for no decoded answer, so the caller learns only whether the call
  // succeeded.
  base::Result<base::Time> done = client.callLimited(
      ctx, kManagedResultEndpoint.method, API(base, Route(kManagedResultEndpoint, row.ID)), key,
      Input::JSON(body), Output(), kManagedResultEndpoint.retry,
      kManagedResultEndpoint.answer_limit);
  if (!done) return base::Fail(done.error());
  return base::Ok();
}

base::Status ManagedPolicySkip(const Client& client, const base::Context& ctx,
                               std::string_view base, const base::SecretBuffer& key,
                               const ManagedEndpoint& row) {
  if (base::Status s = CheckRowIdentity(row); !s) return s;
  // Sends the lease token with a fixed status in place of a result, so no certificate or probe
  // error is needed.
  const SkipBody body{.lease_token = row.LeaseToken, .status = "skipped_by_policy"};
  base::Result<base::Time> done = client.callLimited(
      ctx, kManagedPolicySkipEndpoint.method, API(base, Route(kManagedPolicySkipEndpoint, row.ID)),
      key, Input::JSON(body), Output(), kManagedPolicySkipEndpoint.retry,
      kManagedPolicySkipEndpoint.answer_limit);
  if (!done) return base::Fail(done.error());
  return base::Ok();
}

}  // namespace corvane::cloud
