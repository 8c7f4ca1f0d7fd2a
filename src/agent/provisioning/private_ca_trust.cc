/*
 * Reads which of the offered private CAs' roots this machine trusts and decides when the result is
 * due to be sent. readPrivateCATrust copies the offer under the agent's mutex and does the parsing
 * and checking unlocked; refreshPrivateCATrust and privateCATrustForHeartbeat call it, then lock
 * again to keep the result in agent.privateCA.trust. The heartbeat path compares a digest of the
 * reading with the record of the last sending, which is loaded on first use and replaced by
 * notePrivateCATrustSentLocked. Functions ending in Locked expect the mutex to be held already.
 */
#include "agent/provisioning/private_ca_trust.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "agent/core/agent.h"
#include "agent/provisioning/private_ca_cache.h"
#include "base/json/bind.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "safeio/store.h"

namespace corvane::agent {
namespace {

namespace json = base::json;

constexpr int64_t kTrustRecordSchema = 1;
constexpr base::Duration kResendAfter = std::chrono::hours(24);
constexpr base::Duration kPlausibleAhead = std::chrono::hours(1);

// The document whose SHA-256 is the digest of a reading.
struct trustDigestDocument {
  std::string Binding;
  std::vector<cloud::PrivateCATrust> Items;

  static const json::Table<trustDigestDocument>& JsonTable() {
    static const json::Table<trustDigestDocument> table{
        json::Field("binding", &trustDigestDocument::Binding),
        json::Field("items", &trustDigestDocument::Items),
    };
    return table;
  }
};

bool issuesOrRetires(const privateca::CA& ca) { return ca.Issues(); }

}  // namespace

const json::Table<privateCATrustRecord>& privateCATrustRecord::JsonTable() {
  static const json::Table<privateCATrustRecord> table{
      json::Field("schema", &privateCATrustRecord::Schema),
      json::Field("digest", &privateCATrustRecord::Digest),
      json::Field("sent_at", &privateCATrustRecord::SentAt),
  };
  return table;
}

std::shared_ptr<const privateca::TrustChecker> privateCATrustChecker(Agent& agent) {
  std::lock_guard lock(agent.mu);
  // A checker set in the state wins; the default one built below is not stored, so the next call
  // builds another.
  if (agent.privateCA.trust.checker) return agent.privateCA.trust.checker;
  auto checker = std::make_shared<privateca::WindowsRootChecker>();
  checker->Lookup = privateca::LocalMachineRootLookup(agent.privateCA.store);
  return checker;
}

std::string privateCATrustBindingLocked(Agent& agent) {
  const privateCACache& cache = agent.privateCA.cache;
  std::string binding = cache.APIBase;
  // The separator keeps the pairs "ab" + "c" and "a" + "bc" from giving the same binding.
  binding.push_back('\0');
  binding += cache.Owner;
  return binding;
}

PrivateCATrustReading readPrivateCATrust(Agent& agent, const config::Config& config,
                                         base::Time now) {
  PrivateCATrustReading out;
  std::vector<privateca::CA> cas;
  {
    std::lock_guard lock(agent.mu);
    if (!privateCABoundLocked(agent, config) ||
        agent.privateCA.cache.Status != kOfferAvailable) {
      return out;
    }
    cas = agent.privateCA.cache.CAs;
  }
  out.available = true;
  // The order decides which roots survive the cap, so issuing CAs go first. Sorting by lower-case
  // ID also keeps the digest from changing when the same CAs are offered in another order.
  std::stable_sort(cas.begin(), cas.end(), [](const privateca::CA& a, const privateca::CA& b) {
    if (issuesOrRetires(a) != issuesOrRetires(b)) return issuesOrRetires(a);
    return base::ToLowerASCII(a.ID) < base::ToLowerASCII(b.ID);
  });

  struct root {
    // Points into cas, which must not be changed or sorted again while roots is in use.
    const privateca::CA* ca;
    std::vector<uint8_t> der;
    std::string fingerprint;
  };
  std::vector<root> roots;
  out.complete = true;
  for (const privateca::CA& ca : cas) {
    base::Result<certificates::Certificate> cert = ca.Root();
    // A root that does not parse gets no item and does not make the reading incomplete.
    if (!cert) continue;
    // Tested after parsing, so only a 33rd usable root clears complete: 32 usable roots followed
    // by 8 unparsable ones still count as a full walk.
    if (roots.size() == kMaxTrustedRoots) {
      out.complete = false;
      break;
    }
    const std::span<const uint8_t> der = cert->DER();
    roots.push_back({&ca, {der.begin(), der.end()}, privateca::Fingerprint(*cert)});
  }

  std::vector<std::vector<uint8_t>> ders;
  for (const root& r : roots) ders.push_back(r.der);
  const std::vector<std::vector<privateca::StoreTrust>> results =
      roots.empty() ? std::vector<std::vector<privateca::StoreTrust>>{}
                    : privateCATrustChecker(agent)->Check(ders);

  const base::Time checked = now.Truncate(std::chrono::seconds(1));
  for (size_t i = 0; i < roots.size(); i++) {
    cloud::PrivateCATrust item{.CAID = base::ToLowerASCII(roots[i].ca->ID),
                               .RootFingerprintSHA256 = roots[i].fingerprint,
                               .Stores = std::vector<cloud::PrivateCATrustStore>{},
                               .CheckedAt = checked};
    bool trusted = false;
    // Results are matched to roots by index; a root without a result ends up with no stores and
    // the "no system trust bundle" text.
    if (i < results.size()) {
      for (const privateca::StoreTrust& result : results[i]) {
        // Stores past the fourth are dropped entirely: their trust and errors do not count either.
        if (item.Stores->size() == kMaxTrustStores) break;
        // A store that reports both trust and an error counts as not trusted, and its purposes
        // stay empty.
        cloud::PrivateCATrustStore entry{.Store = result.Store,
                                         .Trusted = result.Trusted && !result.Err};
        if (entry.Trusted) {
          entry.Purposes = result.Purposes;
          // Sorted so that the order in which a checker lists purposes does not alter the digest.
          std::sort(entry.Purposes.begin(), entry.Purposes.end());
          trusted = true;
        }
        // The first store error is kept, even when another store trusts the root.
        if (result.Err && item.Error.empty()) item.Error = result.Err->message();
        item.Stores->push_back(std::move(entry));
      }
    }
    if (item.Error.empty()) {
      if (item.Stores->empty()) {
        item.Error = "no system trust bundle was found on this host";
      } else if (!trusted) {
        item.Error = "the root certificate is not in the LocalMachine Root store";
      }
    }
    if (item.Error.size() > kMaxTrustErrorBytes) item.Error.resize(kMaxTrustErrorBytes);
    out.items.push_back(std::move(item));
  }
  return out;
}

void refreshPrivateCATrust(Agent& agent, const config::Config& config, base::Duration max_age) {
  {
    std::lock_guard lock(agent.mu);
    const privateCATrustState& trust = agent.privateCA.trust;
    const base::Time now = agent.clock->Now();
    // With a max_age of one minute, a reading 30 s old is kept and one exactly 60 s old is read
    // again. Zero turns the shortcut off.
    if (max_age > base::Duration{} && !trust.lastAt.IsZero() && now.Sub(trust.lastAt) < max_age &&
        trust.lastBinding == privateCATrustBindingLocked(agent)) {
      return;
    }
  }
  const base::Time now = agent.clock->Now();
  PrivateCATrustReading reading = readPrivateCATrust(agent, config, now);
  std::lock_guard lock(agent.mu);
  privateCATrustState& trust = agent.privateCA.trust;
  trust.lastAt = now;
  if (reading.available) {
    trust.last = std::move(reading.items);
    trust.lastBinding = privateCATrustBindingLocked(agent);
  } else {
    trust.last.clear();
    // A real binding contains at least the NUL byte, so an empty one never matches and the next
    // refresh reads again despite the new lastAt.
    trust.lastBinding.clear();
  }
}

PrivateCATrustForHeartbeat privateCATrustForHeartbeat(Agent& agent, const config::Config& config,
                                                      base::Time now) {
  PrivateCATrustReading reading = readPrivateCATrust(agent, config, now);
  if (!reading.available) return {};
  PrivateCATrustForHeartbeat out;
  std::lock_guard lock(agent.mu);
  privateCATrustState& trust = agent.privateCA.trust;
  if (!trust.sentLoaded) loadPrivateCATrustRecordLocked(agent);
  const std::string binding = privateCATrustBindingLocked(agent);
  trust.last = reading.items;
  trust.lastAt = now;
  trust.lastBinding = binding;
  out.digest = privateCATrustDigest(binding, reading.items);
  // Moved last, because the kept copy and the digest above still need the items.
  out.items = std::move(reading.items);
  out.complete = reading.complete;
  const privateCATrustRecord& sent = trust.sent;
  // An unchanged digest stays unsent at 23 h and is due at exactly 24 h. An empty record differs
  // from any digest, so the first reading is sent.
  out.send = out.digest != sent.Digest || now.Sub(sent.SentAt) >= kResendAfter ||
             sent.SentAt.After(now.Add(kPlausibleAhead));
  return out;
}

void notePrivateCATrustSentLocked(Agent& agent, std::string_view digest, base::Time now) {
  privateCATrustState& trust = agent.privateCA.trust;
  trust.sent = privateCATrustRecord{
      .Schema = kTrustRecordSchema, .Digest = std::string(digest), .SentAt = now};
  // Marked as loaded so that a later heartbeat does not replace this record with the file's. If
  // the write below fails, this run still goes by the record in memory.
  trust.sentLoaded = true;
  if (base::Status written = agent.Files->Write(kPrivateCATrustFile, json::Marshal(trust.sent));
      !written) {
    agent.Log.Warn("Private CA trust status record could not be saved",
                   {{"error", written.error()}});
  }
}

void loadPrivateCATrustRecordLocked(Agent& agent) {
  privateCATrustState& trust = agent.privateCA.trust;
  // Set before the read, so a bad file is reported once and not retried at each heartbeat.
  trust.sentLoaded = true;
  trust.sent = privateCATrustRecord{};
  base::Result<std::string> data =
      agent.Files->Read(kPrivateCATrustFile, kMaxPrivateCATrustRecordBytes);
  if (!data) {
    // A missing file is the normal first run and gets no warning.
    if (!data.error().Is(safeio::kErrNotExist)) {
      agent.Log.Warn("Private CA trust status record is unreadable; the status is sent again",
                     {{"error", data.error()}});
    }
    return;
  }
  privateCATrustRecord record;
  if (!json::Strict(*data, record, kMaxPrivateCATrustRecordBytes) ||
      record.Schema != kTrustRecordSchema) {
    agent.Log.Warn("Private CA trust status record is invalid; the status is sent again");
    return;
  }
  trust.sent = std::move(record);
}

std::string privateCATrustDigest(std::string_view binding,
                                 const std::vector<cloud::PrivateCATrust>& items) {
  trustDigestDocument doc{.Binding = std::string(binding), .Items = items};
  // Only the copy is zeroed; without this each reading would look changed.
  for (cloud::PrivateCATrust& item : doc.Items) item.CheckedAt = base::Time();
  return base::SHA256Hex(json::Marshal(doc));
}

}  // namespace corvane::agent
