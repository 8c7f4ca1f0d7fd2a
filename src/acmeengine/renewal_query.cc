// The renewal-information query, its record file and the refresh that applies it to the
// issuance state.
#include <memory>
#include <string>

#include "acme/jws.h"
#include "acmeengine/engine.h"
#include "base/strings.h"
#include "certificates/parse.h"
#include "config/identifiers.h"

namespace corvane::acmeengine {

namespace {

// Largest chain file read for the issued leaf.
constexpr int64_t kMaxLeafFileBytes = 1'048'576;
// Starts the LastError of each failed check, as in "renewalInfo request failed: HTTP 500". It
// counts towards the length limit of that text.
constexpr std::string_view kQueryFailed = "renewalInfo request failed: ";

}  // namespace

// Keeps three outcomes apart: a record, an empty optional when the file does not exist, and an
// error for an invalid ID or a file that can't be read or accepted. The ID is checked first
// because it becomes part of a file name.
base::Result<std::optional<RenewalInfo>> Engine::loadRenewalInfo(std::string_view id) const {
  if (!config::ValidID(id)) return base::Fail("invalid certificate ID");
  base::Result<RenewalInfo> loaded =
      renewal_infos_.Get(*o_.Files, renewalInfoFile(id), kMaxRenewalInfoBytes,
                         [](const std::string& data) -> base::Result<RenewalInfo> {
                           RenewalInfo record;
                           if (base::Status s = base::json::Strict(data, record,
                                                                   kMaxRenewalInfoBytes);
                               !s) {
                             return base::Fail(std::move(s.error()));
                           }
                           // Fingerprints are compared as plain strings with the lower-case result
                           // of leafFingerprint, so a record in any other form could never match
                           // and is refused here.
                           if (record.Schema != 1 || !validFingerprint(record.Fingerprint)) {
                             return base::Fail("unsupported renewal information record");
                           }
                           return record;
                         });
  if (!loaded) {
    // A certificate that was never checked simply has no file, so this is not an error.
    if (loaded.error().Is(safeio::kErrNotExist)) return std::optional<RenewalInfo>();
    return base::Fail(std::move(loaded.error()));
  }
  return std::optional<RenewalInfo>(std::move(*loaded));
}

// The unused Locked argument makes the caller show that it holds the engine lock, so two writers
// can't interleave.
base::Status Engine::saveRenewalInfo(const Locked& /*held*/, std::string_view id,
                                     const RenewalInfo& record) {
  const std::string name = renewalInfoFile(id);
  base::Status written = o_.Files->Write(name, base::json::Marshal(record));
  // Dropped after the write, and also when it failed, so the next load goes back to the file.
  // Dropping it before the write would let a reader bring the old content back in between.
  renewal_infos_.Forget(name);
  return written;
}

// Best effort: an invalid ID is ignored and so is the result of the removal, which makes a
// repeated call harmless.
void Engine::ForgetRenewalInfo(std::string_view id) const {
  if (!config::ValidID(id)) return;
  const std::string name = renewalInfoFile(id);
  (void)o_.Files->Remove(name);
  renewal_infos_.Forget(name);
}

// The record in force for a state, or nothing. A load error is deliberately folded into "nothing",
// so a damaged record sends callers back to the lifetime rule instead of stopping them.
std::optional<RenewalInfo> Engine::CurrentRenewalInfo(const State& state) const {
  if (state.Phase != kPhaseIssued || state.Issuer == kIssuerPrivateCA) return std::nullopt;
  const std::string fingerprint = leafFingerprint(state);
  if (!validFingerprint(fingerprint)) return std::nullopt;
  base::Result<std::optional<RenewalInfo>> loaded = loadRenewalInfo(state.ID);
  // After a renewal the file may still describe the old leaf. The fingerprint comparison makes
  // such a record ineffective at once, without anyone having to delete it.
  if (!loaded || !loaded->has_value() || (*loaded)->Fingerprint != fingerprint) {
    return std::nullopt;
  }
  return std::move(*loaded);
}

// Takes the first certificate of the chain file as the leaf, so the file must be written leaf
// first. front() needs at least one entry, so this counts on Parse failing for a file without
// certificates.
base::Result<certificates::Certificate> Engine::leaf(const State& state) const {
  base::Result<std::string> data = o_.Files->Read(state.CertificateFile, kMaxLeafFileBytes);
  if (!data) return base::Fail(std::move(data.error()));
  base::Result<std::vector<certificates::Certificate>> certs = certificates::Parse(*data);
  if (!certs) return base::Fail(std::move(certs.error()));
  return certs->front();
}

// Builds a client for the account's directory without touching the account's own key. A directory
// that is not HTTPS is refused before any connection is made.
base::Result<std::unique_ptr<acme::Client>> Engine::directoryCore(const base::Context& ctx,
                                                                  const config::Account& account) {
  if (base::Status s = config::HTTPS(account.directory); !s) return base::Fail(s.error());
  base::Result<std::shared_ptr<platform::HttpClient>> http = httpClient(account.directory);
  if (!http) return base::Fail(std::move(http.error()));
  // The renewal-information request is an unsigned GET; this key only completes the client and
  // is never stored or used.
  base::Result<acme::AccountKey> key = acme::AccountKey::GenerateP256();
  if (!key) return base::Fail(std::move(key.error()));
  return acme::Client::New(ctx, {.directory_url = account.directory,
                                 .http = std::move(*http),
                                 .user_agent = "CorvaneAgent/" + o_.Version,
                                 .key = std::move(*key),
                                 .clock = o_.Clock});
}

// Has no error return: each outcome is a record, and a failure is told by its LastError and a
// later next check. It reads and writes no files and needs no lock, so the caller can run it
// during slow network traffic and decide afterwards whether the record still applies.
RenewalInfo Engine::checkRenewalInfo(const base::Context& ctx, acme::Client* client,
                                     const base::Status& coreErr,
                                     const certificates::Certificate& leafCert, std::string_view id,
                                     std::string_view fingerprint,
                                     const std::optional<RenewalInfo>& previous, base::Time now) {
  // CheckedAt is set before the outcome is known, so a failed query also counts for the one-minute
  // limit on operator checks.
  RenewalInfo record{.Fingerprint = std::string(fingerprint), .CheckedAt = now};
  std::optional<RenewalInfo> kept;
  // A record of another leaf contributes nothing: neither its window nor its urgency may pass to
  // this one.
  if (previous.has_value() && previous->Fingerprint == fingerprint) {
    kept = previous;
    record.WindowStart = previous->WindowStart;
    record.WindowEnd = previous->WindowEnd;
    record.SelectedAt = previous->SelectedAt;
    record.ExplanationURL = previous->ExplanationURL;
    record.Urgent = previous->Urgent;
  }
  // A failure keeps the window copied above, so an earlier good window stays in force.
  auto failed = [&](std::string_view message, const base::Error& cause) {
    record.LastError = boundedText(std::string(kQueryFailed) + std::string(message));
    record.NextCheckAt = now.Add(base::kHour * 6);
    // The full cause goes to the log only; the record and the operator see the short text.
    o_.Log.Debug("ACME renewal information check failed",
                 {{"certificate", id}, {"summary", record.LastError}, {"cause", cause}});
    return record;
  };

  if (!coreErr || client == nullptr) {
    const base::Error cause = coreErr ? base::Error("no ACME client") : coreErr.error();
    return failed(renewalInfoFailure(cause), cause);
  }
  if (client->directory().renewal_info.empty()) {
    // The CA does not offer renewal information: the lifetime schedule applies.
    record.WindowStart = base::Time();
    record.WindowEnd = base::Time();
    record.ExplanationURL.clear();
    record.SelectedAt = base::Time();
    record.Urgent = false;
    // LastError is still empty, so this counts as a successful check without a window.
    // applyRenewalInfo then moves a state that relied on the old window back to its lifetime
    // instant.
    record.NextCheckAt = now.Add(base::kHour * 24);
    return record;
  }
  // The ID is formed from the leaf's authority key identifier and serial number, so a leaf without
  // that extension fails here before any request for it is sent.
  base::Result<std::string> certID = acme::RenewalInfoID(leafCert.DER());
  if (!certID) return failed("the certificate has no authority key identifier", certID.error());
  base::Result<acme::RenewalInfo> answer = client->GetRenewalInfo(ctx, *certID);
  if (!answer) return failed(renewalInfoFailure(answer.error()), answer.error());

  const base::Time start = answer->window_start;
  const base::Time end = answer->window_end;
  // Equal bounds are refused too, since the draw is from [start, end) and would have nothing to
  // choose. A missing end is zero and fails the same comparison.
  if (start.IsZero() || !end.After(start)) {
    return failed("the certificate authority suggested an invalid renewal window",
                  base::Error("invalid suggestedWindow"));
  }
  record.LastError.clear();
  // Set before the window comparison, so an unchanged window still gets the current explanation
  // and a new check time.
  record.ExplanationURL = explanationURL(answer->explanation_url);
  record.NextCheckAt = now.Add(renewalInfoRecheck(answer->retry_after));
  // Drawing again on each check would move the renewal every few hours and give up the even spread
  // that a single draw provides. The copied instant and urgent flag stay as they were.
  if (kept.has_value() && kept->HasWindow() && kept->WindowStart == start &&
      kept->WindowEnd == end) {
    // An unchanged window never draws a new instant.
    return record;
  }
  // One bound moving earlier is enough: going from 1-5 May to 2-4 May counts, because the end came
  // forward. A first window has nothing to compare with and does not count.
  const bool movedEarlier = kept.has_value() && kept->HasWindow() &&
                            (start.Before(kept->WindowStart) || end.Before(kept->WindowEnd));
  base::Result<base::Time> instant = pickRenewalInstant(start, end);
  // The window fields are assigned only after a successful draw, so a failure here still returns
  // the earlier window.
  if (!instant) return failed("no random renewal time could be chosen", instant.error());
  record.WindowStart = start;
  record.WindowEnd = end;
  record.Urgent = false;
  if (instant->After(now)) {
    record.SelectedAt = *instant;
  } else {
    // The drawn instant has passed, so renewal is due now. A closed window is urgent in any case;
    // an open one only if it moved earlier. At 12:00 with a window of 11:00 to 13:00 and a draw of
    // 11:30, the instant becomes 12:00, and it is urgent if the previous window ended at 17:00.
    record.SelectedAt = now;
    record.Urgent = end.After(now) ? movedEarlier : true;
  }
  return record;
}

// The automatic form: a certificate that is not due or has no renewal information returns quietly
// with its current state.
RenewalInfoOutcome Engine::RefreshRenewalInfo(const base::Context& ctx,
                                              const config::Certificate& certificate,
                                              const config::Account& account) {
  return refreshRenewalInfo(ctx, certificate, account, false);
}

// The operator's form: it ignores the scheduled check time and reports why a check was refused.
RenewalInfoOutcome Engine::CheckRenewalInfoNow(const base::Context& ctx,
                                               const config::Certificate& certificate,
                                               const config::Account& account) {
  return refreshRenewalInfo(ctx, certificate, account, true);
}

// Works in three steps: read state and record under the lock, query without it, then take it again
// and apply the answer only if the same leaf is still in place. Holding the lock throughout would
// block the engine for as long as the CA takes to answer.
RenewalInfoOutcome Engine::refreshRenewalInfo(const base::Context& ctx,
                                              const config::Certificate& certificate,
                                              const config::Account& account, bool manual) {
  RenewalInfoOutcome out;
  base::Result<State> loaded = base::Fail("not loaded");
  {
    // Tries once and reports the engine as busy instead of waiting behind a running operation.
    std::optional<Locked> held = TryLock();
    if (!held) {
      out.status = base::Fail(ErrEngineBusy);
      return out;
    }
    loaded = Load(certificate.id);
    if (loaded) {
      // Filled in early, so the returns below still hand back the state and record as read.
      out.result.State = *loaded;
      out.result.Info = CurrentRenewalInfo(*loaded);
    }
  }
  if (!loaded) {
    out.status = base::Fail(std::move(loaded.error()));
    return out;
  }
  const State s = out.result.State;
  const std::optional<RenewalInfo> previous = out.result.Info;
  const base::Time now = o_.Clock->Now();
  if (!ARIApplies(certificate, s)) {
    if (manual) out.status = base::Fail(ErrRenewalInfoNotApplicable);
    return out;
  }
  if (manual) {
    // A check at 12:00:00 blocks another until 12:01:00. Without a record for this leaf there is
    // no limit.
    if (previous.has_value() && now.Sub(previous->CheckedAt) < base::kMinute) {
      out.status = base::Fail(ErrRenewalInfoCheckedRecently);
      return out;
    }
  } else if (!RenewalInfoCheckDue(previous, now)) {
    return out;
  }
  base::Result<certificates::Certificate> leafCert = leaf(s);
  if (!leafCert) {
    out.status = base::Fail(std::move(leafCert.error()));
    return out;
  }

  RenewalInfo next;
  {
    // One time limit covers both building the client and the query itself.
    auto [query, cancel] = base::WithTimeout(ctx, kRenewalInfoLimit);
    base::Result<std::unique_ptr<acme::Client>> client = directoryCore(query, account);
    const base::Status coreErr = client ? base::Ok() : base::Fail(client.error());
    // A client that could not be built is passed on as a failed check, not returned as an error,
    // so the failure is recorded and gets a next check time.
    next = checkRenewalInfo(query, client ? client->get() : nullptr, coreErr, *leafCert, s.ID,
                            leafFingerprint(s), previous, now);
    cancel();
  }
  // A failed operator check never postpones an automatic check that was already scheduled.
  if (manual && !next.LastError.empty() && previous.has_value() &&
      previous->NextCheckAt.After(now) && previous->NextCheckAt.Before(next.NextCheckAt)) {
    // For example, with an automatic check set for 13:00, an operator's failure at 12:00 would
    // otherwise move it to 18:00.
    next.NextCheckAt = previous->NextCheckAt;
  }

  // If the lock is taken now, the answer is dropped unsaved. The stored record keeps its old check
  // time, so a later pass can query again.
  std::optional<Locked> held = TryLock();
  if (!held) {
    out.status = base::Fail(ErrEngineBusy);
    return out;
  }
  base::Result<State> current = Load(certificate.id);
  if (!current) {
    out.status = base::Fail(std::move(current.error()));
    return out;
  }
  // The state is compared with the one read before the query, because another operation may have
  // held the lock meanwhile. Generation and fingerprint must both match, since the answer is valid
  // for that one leaf only.
  if (current->Phase == kPhaseIssued && current->Generation == s.Generation &&
      leafFingerprint(*current) == leafFingerprint(s)) {
    State applied = *current;
    if (base::Status err = applyRenewalInfo(*held, applied, previous, next); !err) {
      out.result = {.State = std::move(applied), .Info = previous};
      out.status = std::move(err);
      return out;
    }
    // A window that disappeared is not reported as changed, because HasWindow is false then. A
    // failed query keeps the old bounds and so reports no change either.
    const bool changed =
        next.HasWindow() && (!previous.has_value() || previous->WindowStart != next.WindowStart ||
                             previous->WindowEnd != next.WindowEnd);
    // Checked is also true after a failed query; Info.LastError tells the two apart.
    out.result = {
        .State = std::move(applied), .Info = next, .Checked = true, .WindowChanged = changed};
    return out;
  }
  // Renewed, reset or revoked during the query: its outcome belongs to another leaf.
  out.result = {.State = *current, .Info = CurrentRenewalInfo(*current)};
  // No error is reported: Checked stays false and the caller gets the state and record now in
  // force.
  return out;
}

// Saves the record after every check, but touches the state only when the renewal instant really
// changes. The caller's state is updated in place.
base::Status Engine::applyRenewalInfo(const Locked& held, State& state,
                                      const std::optional<RenewalInfo>& previous,
                                      const RenewalInfo& next) {
  if (base::Status s = saveRenewalInfo(held, state.ID, next); !s) return s;
  base::Time target;
  // RenewalAt applies the lifetime limits again, so the target can differ from the record's
  // selected instant: one before not-before plus an hour becomes exactly that.
  if (std::optional<base::Time> at = RenewalAt(next, state)) {
    target = *at;
  } else {
    // Neither record gives an instant, so NextRenewal was not set from a window and must stay as
    // it is.
    if (!RenewalAt(previous, state).has_value()) return base::Ok();
    // The window the state relied on disappeared: back to the lifetime rule.
    base::Result<base::Time> lifetime = lifetimeRenewal(state);
    if (!lifetime) return base::Fail(std::move(lifetime.error()));
    target = *lifetime;
  }
  // The usual result of a check is an unchanged window; stopping here avoids rewriting the state
  // file each time.
  if (target == state.NextRenewal) return base::Ok();
  state.NextRenewal = target;
  return save(held, state);
}

}  // namespace corvane::acmeengine
