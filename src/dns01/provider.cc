/*
 * Puts ACME challenge values into TXT records through the delegation API and takes them out again,
 * with a journal tying the two halves together. Present resolves the domain to a delegation,
 * fetches its credential, waits for the CNAME, saves a journal entry and then sends the enlarged
 * value list. CleanUp and RecoverExcept both end in cleanupLocked, which acts only on journaled
 * values and drops an entry once its value is gone from the platform. mu_ keeps these load,
 * request and save sequences from interleaving; settings_mu_ covers just the short accesses to the
 * delegations and the progress function.
 */
#include "dns01/provider.h"

#include <openssl/sha.h>

#include <algorithm>
#include <utility>

#include "base/base64.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "dns01/delegation_api.h"
#include "dns01/lookup.h"

namespace corvane::dns01 {
namespace {

// Every delegation holds at most this many TXT values.
constexpr size_t kMaxDelegatedValues = 2;
// A DNS character string carries a one-byte length, so a single string cannot hold more than this.
constexpr size_t kMaxTXTValueBytes = 255;

// A delegation is recognized by id and API base, the same two fields that form its SecretRef. The
// domain and CNAME target are left out, so an entry still matches after either of them was edited.
bool SameEntry(const Pending& entry, const config::Delegation& delegation, std::string_view value) {
  return entry.delegation.id == delegation.id && entry.delegation.api_base == delegation.api_base &&
         entry.value == value;
}

// A context that ignores the caller's cancellation: the clean-up of a published value must run
// even when the order that asked for it was abandoned.
std::pair<base::Context, base::CancelFunc> Detached(base::Duration limit) {
  return base::WithTimeout(base::Context::Background(), limit);
}

}  // namespace

// The 32 digest bytes become 43 characters, well inside kMaxTXTValueBytes. Present and CleanUp
// both derive the value here, so the same key authorization leads back to the same journal entry.
std::string Value(std::string_view keyAuthorization) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(keyAuthorization.data()), keyAuthorization.size(),
         digest);
  return base::EncodeBase64(digest, base::Base64Alphabet::kURL, base::Base64Padding::kUnpadded);
}

// The parts are joined without normalizing, so even an added trailing slash in api_base produces
// another reference, under which the old credential is not found.
std::string SecretRef(const config::Delegation& delegation) {
  return "dns:" + delegation.api_base + ":" + delegation.id;
}

void Provider::SetDelegations(std::vector<config::Delegation> delegations) {
  std::lock_guard lock(settings_mu_);
  delegations_ = std::move(delegations);
}

std::vector<config::Delegation> Provider::Delegations() const {
  std::lock_guard lock(settings_mu_);
  return delegations_;
}

ProgressFunc Provider::SetProgress(ProgressFunc progress) {
  std::lock_guard lock(settings_mu_);
  // After the swap the parameter holds the previous function, which is what gets returned.
  std::swap(progress_, progress);
  return progress;
}

void Provider::progress(std::string_view type, std::string_view message,
                        const config::Delegation& delegation) const {
  ProgressFunc send;
  {
    std::lock_guard lock(settings_mu_);
    // Copied under the lock and called after its release, so a slow receiver does not hold up
    // resolve or SetDelegations. The messages passed in end with "_acme-challenge.", and appending
    // the domain completes the record name.
    send = progress_;
  }
  if (send) send(ProgressEvent{std::string(type), std::string(message) + delegation.domain});
}

std::pair<base::Duration, base::Duration> Provider::Timeout() const {
  return {PropagationTimeout > base::Duration() ? PropagationTimeout : kDefaultPropagationTimeout,
          PollingInterval > base::Duration() ? PollingInterval : kDefaultPollingInterval};
}

base::Result<config::Delegation> Provider::resolve(std::string_view domain) const {
  // "*.example.org" and "example.org" share one delegation, because DNS-01 validates both at
  // _acme-challenge.example.org. An order for both therefore needs two values there, which is as
  // many as a delegation holds.
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  base::Result<std::string> name = config::Domain(domain, false);
  if (!name) return base::Fail(name.error());
  std::lock_guard lock(settings_mu_);
  for (const config::Delegation& delegation : delegations_) {
    // An exact comparison against the output of config::Domain, so the configured domains must be
    // stored in that same form. The match is returned as a copy and stays valid if SetDelegations
    // replaces the list.
    if (delegation.domain == *name) return delegation;
  }
  return base::Fail("certificate domain has no authorized delegation");
}

base::Result<std::vector<std::string>> Provider::values(
    const base::Context& ctx, const base::SecretBuffer& key,
    const config::Delegation& delegation) const {
  DelegatedTXT answer;
  base::Result<base::Time> got = callDelegation(ctx, Client, "GET", delegation, key, cloud::Input(),
                                                cloud::Output::Into(answer));
  if (!got) return base::Fail(got.error());
  // A missing list is an error, whereas an empty one is accepted and means that nothing is
  // published yet.
  if (!answer.values || answer.values->size() > kMaxDelegatedValues) {
    return base::Fail("invalid delegated TXT response");
  }
  // Compares the subdomain as a whole first label, ignoring case: "abc" fits the target
  // "abc.auth.example", but not "abcd.auth.example", because of the added dot. An answer without a
  // subdomain skips this check.
  if (!answer.subdomain.empty() && !base::ToLowerASCII(delegation.cname_target)
                                        .starts_with(base::ToLowerASCII(answer.subdomain) + ".")) {
    return base::Fail(
        "the delegation username/secret belongs to a different destination; use Add / replace "
        "delegation to retrieve its CNAME");
  }
  for (const std::string& value : *answer.values) {
    if (value.empty() || value.size() > kMaxTXTValueBytes) {
      return base::Fail("invalid delegated TXT value");
    }
  }
  return std::move(*answer.values);
}

// Looks up the CNAME until it points to the delegation's target, the attempts run out or the time
// limit ends. With the defaults, 30 attempts have 29 pauses of 10 seconds between them, 290
// seconds in all, so the 300-second limit comes first only if the lookups themselves take more
// than about 10 seconds together. Exits from the loop use break so that cancel() is reached.
base::Status Provider::waitForCNAME(const base::Context& ctx, const LookupCNAMEFunc& lookup,
                                    const config::Delegation& delegation) const {
  const auto [timeout, interval] = Timeout();
  auto [limited, cancel] = base::WithTimeout(ctx, timeout);
  const std::string name = "_acme-challenge." + delegation.domain;
  std::optional<base::Error> last;
  base::Status result = base::Ok();
  for (int attempt = 1; attempt <= kCNAMEAttempts; attempt++) {
    // Checked before each lookup, so a context that has already ended costs no DNS request, not
    // even on the first attempt.
    if (base::Status err = limited.Err(); !err) {
      result = base::Fail(base::Error::Wrapping(
          "DNS delegation check stopped: " + err.error().message(), err.error()));
      break;
    }
    base::Result<std::string> target = lookup(limited, name + ".");
    if (target) {
      std::string_view found = *target;
      // The lookup may return the name with a trailing dot; one is dropped before comparing with
      // the configured target, which is expected without it.
      if (found.ends_with('.')) found.remove_suffix(1);
      if (base::EqualFoldASCII(found, delegation.cname_target)) break;
      last =
          base::Errorf("CNAME {} points to {}; expected {}", name, found, delegation.cname_target);
    } else {
      last = base::Error::Wrapping(fmt::format("create CNAME {} → {}: {}", name,
                                               delegation.cname_target, target.error().message()),
                                   target.error());
    }
    // Reaching this point means the attempt failed and both branches above have set `last`, so the
    // dereferences below are valid.
    Log.Info(
        "DNS delegation not ready; waiting for publication",
        {{"domain", delegation.domain}, {"attempt", attempt}, {"max_attempts", kCNAMEAttempts}});
    Log.Debug("DNS delegation check pending", {{"error", *last}});
    // Tested before sleeping, so the last failure is reported at once instead of after another
    // interval.
    if (attempt == kCNAMEAttempts) {
      result = base::Fail(
          base::Error::Wrapping(fmt::format("DNS delegation check failed after {} attempts: {}",
                                            kCNAMEAttempts, last->message()),
                                *last));
      break;
    }
    if (!clock->Sleep(limited, interval)) {
      result = base::Fail(
          base::Error::Wrapping(fmt::format("DNS delegation check timed out after {} attempts: {}",
                                            attempt, last->message()),
                                *last));
      break;
    }
  }
  cancel();
  return result;
}

base::Status Provider::Present(const base::Context& ctx, std::string_view domain,
                               std::string_view /*token*/, std::string_view keyAuthorization) {
  // Held through the CNAME wait as well, so another Present or CleanUp may block for minutes.
  // std::mutex is not recursive: presentLocked and cleanupLocked expect the lock to be held and
  // must not call the public methods that take it.
  std::lock_guard lock(mu_);
  return presentLocked(ctx, domain, keyAuthorization);
}

base::Status Provider::presentLocked(const base::Context& ctx, std::string_view domain,
                                     std::string_view keyAuthorization) {
  base::Result<config::Delegation> delegation = resolve(domain);
  if (!delegation) return base::Fail(delegation.error());
  // Wiped when it goes out of scope, on every path.
  base::Result<base::SecretBuffer> key =
      Secrets != nullptr ? Secrets->Get(SecretRef(*delegation))
                         : base::Result<base::SecretBuffer>(base::Fail("no secret store"));
  if (!key) return base::Fail("delegation credential unavailable");

  // The values are discarded; this read only proves that the credential works and fits the
  // delegation, so a wrong one fails now and not after the long CNAME wait.
  if (base::Result<std::vector<std::string>> checked = values(ctx, *key, *delegation); !checked) {
    return base::Fail(checked.error());
  }
  Log.Info("Delegated DNS credential authenticated",
           {{"domain", domain}, {"delegation", delegation->id}});
  progress("dns-delegation-check", "Checking DNS delegation for _acme-challenge.", *delegation);

  LookupCNAMEFunc lookup = LookupCNAME;
  if (!lookup) {
    lookup = [log = Log](const base::Context& c, std::string_view name) {
      return DNSLookup{.Log = log}.CNAME(c, name);
    };
  }
  if (base::Status ready = waitForCNAME(ctx, lookup, *delegation); !ready) return ready;

  // Read again because the list may have changed during the wait. The PUT below sends a complete
  // list, so building it from the earlier answer could drop a value added meanwhile.
  base::Result<std::vector<std::string>> current = values(ctx, *key, *delegation);
  if (!current) return base::Fail(current.error());
  Log.Info("Publishing DNS challenge",
           {{"domain", domain}, {"destination", delegation->cname_target}});
  progress("dns-txt-creating", "Creating DNS TXT challenge record for _acme-challenge.",
           *delegation);

  const std::string value = Value(keyAuthorization);
  // No journal entry is added on this path. A value that an earlier Present recorded still has its
  // entry, and one from elsewhere stays unrecorded, so clean-up leaves it alone.
  if (std::find(current->begin(), current->end(), value) != current->end()) return base::Ok();
  if (current->size() >= kMaxDelegatedValues) {
    return base::Fail("delegation already holds two values; refusing to evict another challenge");
  }

  base::Result<std::vector<Pending>> journal = loadJournal(*Files);
  if (!journal) return base::Fail(journal.error());
  // A retry after a failed PUT finds its entry from the first attempt and does not record the
  // value twice.
  if (std::none_of(journal->begin(), journal->end(),
                   [&](const Pending& e) { return SameEntry(e, *delegation, value); })) {
    if (journal->size() >= kMaxPendingEntries) return base::Fail("pending DNS cleanup limit");
    journal->push_back({*delegation, value});
    // Saved before the platform is asked, so a crash in between leaves an entry, never an
    // unrecorded value.
    if (base::Status saved = saveJournal(*Files, *journal); !saved) return saved;
  }

  // Existing values are sent along with the new one: with {A} published, the request carries {A,
  // B}. On failure the journal entry stays, since the platform may have stored the value even
  // though no answer arrived.
  TXTValues put{*current};
  put.values.push_back(value);
  base::Result<base::Time> sent = callDelegation(ctx, Client, "PUT", *delegation, *key,
                                                 cloud::Input::JSON(put), cloud::Output());
  if (!sent) return base::Fail(sent.error());
  progress("dns-txt-created", "DNS TXT challenge record created for _acme-challenge.", *delegation);
  return base::Ok();
}

base::Status Provider::CleanUp(const base::Context& /*ctx*/, std::string_view domain,
                               std::string_view /*token*/, std::string_view keyAuthorization) {
  std::lock_guard lock(mu_);
  base::Result<config::Delegation> delegation = resolve(domain);
  if (!delegation) return base::Fail(delegation.error());
  // Created after the lock is taken, so time spent waiting behind another call does not use up the
  // 30 seconds.
  auto [detached, cancel] = Detached(kCleanUpLimit);
  base::Status done = cleanupLocked(detached, Value(keyAuthorization), *delegation);
  cancel();
  return done;
}

// Requires mu_. Loads its own copy of the journal, so `value` and `delegation` may refer to an
// entry in the caller's copy and survive the erase below.
base::Status Provider::cleanupLocked(const base::Context& ctx, std::string_view value,
                                     const config::Delegation& delegation) {
  Log.Debug("Checking owned DNS challenge cleanup", {{"domain", delegation.domain}});
  base::Result<std::vector<Pending>> journal = loadJournal(*Files);
  if (!journal) return base::Fail(journal.error());
  auto entry = std::find_if(journal->begin(), journal->end(),
                            [&](const Pending& e) { return SameEntry(e, delegation, value); });
  // Values this service did not record are never touched.
  if (entry == journal->end()) return base::Ok();

  base::Result<base::SecretBuffer> key =
      Secrets != nullptr ? Secrets->Get(SecretRef(delegation))
                         : base::Result<base::SecretBuffer>(base::Fail("no secret store"));
  if (!key) return base::Fail("cleanup credential unavailable");
  base::Result<std::vector<std::string>> current = values(ctx, *key, delegation);
  if (!current) return base::Fail(current.error());

  std::vector<std::string> remaining;
  std::copy_if(current->begin(), current->end(), std::back_inserter(remaining),
               [&](const std::string& v) { return v != value; });
  // Equal sizes mean the platform no longer holds the value, or never received it, as after a
  // crash between the journal save and the PUT. Then no request is sent and only the entry is
  // dropped.
  if (remaining.size() != current->size()) {
    progress("dns-txt-cleaning", "Removing DNS TXT challenge record for _acme-challenge.",
             delegation);
    // With {A, B} published, removing B sends a PUT of {A}; with {B} alone nothing remains and a
    // DELETE is sent.
    base::Result<base::Time> sent =
        remaining.empty()
            ? callDelegation(ctx, Client, "DELETE", delegation, *key, cloud::Input(),
                             cloud::Output())
            : callDelegation(ctx, Client, "PUT", delegation, *key,
                             cloud::Input::JSON(TXTValues{remaining}), cloud::Output());
    if (!sent) return base::Fail(sent.error());
    progress("dns-txt-removed", "DNS TXT challenge record removed for _acme-challenge.",
             delegation);
  }
  // Comes after the platform's confirmation. A failed request returns earlier and keeps the entry,
  // which lets a later CleanUp or RecoverExcept try again.
  journal->erase(entry);
  return saveJournal(*Files, *journal);
}

// Asks for the TXT record at the CNAME target itself, not at the _acme-challenge name. `value` is
// the finished TXT value, unlike the key authorization that Present takes.
base::Status Provider::CheckPropagation(const base::Context& ctx, std::string_view domain,
                                        std::string_view value) const {
  base::Result<config::Delegation> delegation = resolve(domain);
  if (!delegation) return base::Fail(delegation.error());
  if (CheckTXT) return CheckTXT(ctx, delegation->cname_target, value);
  return DNSLookup{.Log = Log}.TXT(ctx, delegation->cname_target, value);
}

base::Status Provider::RecoverExcept(const base::Context& ctx,
                                     const std::set<std::string>& activeDomains) {
  std::lock_guard lock(mu_);
  base::Result<std::vector<Pending>> journal = loadJournal(*Files);
  if (!journal) return base::Fail(journal.error());
  // Walks a snapshot while cleanupLocked reloads and saves the file for each entry, so progress
  // survives a failure: with A, B and C pending and B failing, A is already gone from the journal
  // and C waits for the next run. The journaled delegation is used instead of resolve, so entries
  // whose delegation is no longer configured can still be removed.
  for (const Pending& entry : *journal) {
    if (activeDomains.contains(entry.delegation.domain)) continue;
    if (base::Status done = cleanupLocked(ctx, entry.value, entry.delegation); !done) return done;
  }
  return base::Ok();
}

base::Status Provider::CheckDelegationRemoval(const std::vector<config::Delegation>& delegations) {
  // With nothing to remove, neither the lock nor the journal is needed, so a damaged journal does
  // not block such a call.
  if (delegations.empty()) return base::Ok();
  std::lock_guard lock(mu_);
  std::set<std::string> removed;
  for (const config::Delegation& delegation : delegations) {
    base::Result<std::string> identity = delegationIdentity(delegation);
    if (!identity) return base::Fail(identity.error());
    removed.insert(std::move(*identity));
  }
  base::Result<std::vector<Pending>> journal = loadJournal(*Files);
  if (!journal) {
    return base::Fail(base::Error::Wrapping(
        "read pending DNS cleanup journal: " + journal.error().message(), journal.error()));
  }
  for (const Pending& entry : *journal) {
    base::Result<std::string> identity = delegationIdentity(entry.delegation);
    // An entry that cannot be identified might belong to a delegation being removed, so it refuses
    // the removal instead of being skipped.
    if (!identity) return base::Fail("pending DNS cleanup journal is invalid");
    if (removed.contains(*identity)) {
      return base::Fail("DNS delegation still has a pending challenge record to clean up");
    }
  }
  return base::Ok();
}

}  // namespace corvane::dns01
