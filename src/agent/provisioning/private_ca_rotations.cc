/*
 * Moves certificates from a retiring private CA to its successor by rewriting the configuration,
 * either by itself or on an administrator's command. Both ways start in privateCAMoves, which
 * copies the cached offer under `mu` and judges the certificates without it, and end in
 * applyPrivateCARotation, which looks the certificate up again in the live configuration, writes
 * the journal and then applies the change. The journal is read from disk on first use and replaced
 * in memory only after a successful write. Functions whose names end in Locked expect the caller
 * to hold `mu`; the others take it themselves in short sections.
 */
#include "agent/provisioning/private_ca_rotations.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "agent/core/agent.h"
#include "agent/core/answers.h"
#include "agent/provisioning/private_ca_cache.h"
#include "base/format.h"
#include "base/json/bind.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/identifiers.h"
#include "config/validate.h"
#include "impact/config_changes.h"
#include "privateca/request.h"
#include "safeio/store.h"

namespace corvane::agent {
namespace {

namespace json = base::json;

constexpr base::Duration kLockAge = std::chrono::seconds(60);

// The CA's label when it holds more than white space, else its subject common name.
std::string label(const privateca::CA& ca) { return ca.DisplayName(); }

// An activity event collected under `mu`, recorded once it is released.
struct notice {
  std::string kind;
  std::string id;
  std::string message;
};

// True the first time `key` is seen in this run. Caller holds `mu`.
bool firstTime(Agent& agent, std::string key) {
  // insert reports false for a key that is already there. The keys start with the kind of notice
  // ("problem|", "approval|", "locked|", "failed|"), so one certificate can be noted once for each
  // kind.
  return agent.privateCA.noticed.insert(std::move(key)).second;
}

struct acceptRotationPayload {
  std::string certificate_id{};

  // json::Strict refuses keys that the table does not name: {"certificate_id":"internal","x":1} is
  // answered with "invalid".
  static const json::Table<acceptRotationPayload>& JsonTable() {
    static const json::Table<acceptRotationPayload> table{
        json::Field("certificate_id", &acceptRotationPayload::certificate_id),
    };
    return table;
  }
};

// Changes the configuration for the move, all under `mu`: the move's certificate replaced by its
// moved form, reviewed (routine moves), validated, journalled, then applied.
base::Status applyPrivateCARotationConfig(Agent& agent, const privateCAMove& move, bool routine) {
  // Held from the lookup to the apply. `next` is a full copy of the configuration, so a change
  // made by someone else in between would be overwritten by it.
  std::lock_guard lock(agent.mu);
  const config::Config& live = agent.configLocked();
  const config::Certificate* found = nullptr;
  for (const config::Certificate& certificate : live.certificates) {
    // The move was worked out from an earlier snapshot, so the certificate must still have this
    // ID, this issuer kind and the retiring CA. If it was pointed at another CA meanwhile, nothing
    // matches and the move fails without a change.
    if (certificate.id == move.certificateID &&
        config::IssuerKind(certificate) == config::kIssuerPrivateCA && certificate.private_ca &&
        base::EqualFoldASCII(certificate.private_ca->ca_id, move.from.ID)) {
      found = &certificate;
      break;
    }
  }
  if (found == nullptr) return base::Fail("the certificate no longer names the retiring CA");
  // Edits go to the copy; `found` keeps pointing into the unchanged live configuration while the
  // copy is rewritten.
  config::Config next = live;
  for (config::Certificate& certificate : next.certificates) {
    if (certificate.id == move.certificateID) certificate = movedCertificate(*found, move.to);
  }
  if (routine) {
    // The review is told about this one move, so anything it still reports is a further change and
    // stops the move. An accepted move skips this step, because an administrator has already
    // decided on it.
    const std::vector<impact::Item> changes = impact::ConfigChangesWithRotations(
        live, next,
        {{.CertificateID = move.certificateID, .FromCAID = move.from.ID, .ToCAID = move.to.ID}});
    if (!changes.empty()) return base::Fail("the move is not a routine change: " + changes[0].Text);
  }
  // Comes before the journal, so an invalid result leaves no entry behind.
  if (base::Status valid = config::Validate(next); !valid) {
    return base::Fail(base::Wrapf(valid.error(), "the resulting configuration is invalid"));
  }
  // Must precede the apply: its identity check asks the journal whether the certificate may name
  // another CA. If the apply then fails, the entry stays, and a later attempt finds it and does
  // not write it again.
  if (base::Status recorded = recordRotationLocked(agent, move.certificateID, move.from.ID,
                                                   move.to.ID, agent.clock->Now());
      !recorded) {
    return recorded;
  }
  ipc::Response applied = agent.privateCA.applyConfigLocked(std::move(next));
  if (!applied.ok) return base::Fail(applied.code + ": " + applied.message);
  return base::Ok();
}

}  // namespace

// These keys are the file format. Marshal writes them in this order, and the strict reader rejects
// a journal whose keys have other names.
const json::Table<privateCARotationEntry>& privateCARotationEntry::JsonTable() {
  static const json::Table<privateCARotationEntry> table{
      json::Field("certificate_id", &privateCARotationEntry::CertificateID),
      json::Field("from_ca_id", &privateCARotationEntry::FromCAID),
      json::Field("to_ca_id", &privateCARotationEntry::ToCAID),
      json::Field("at", &privateCARotationEntry::At),
  };
  return table;
}

// "accepted" may be absent, so {"schema":1} is a valid journal without entries.
const json::Table<privateCARotationJournal>& privateCARotationJournal::JsonTable() {
  static const json::Table<privateCARotationJournal> table{
      json::Field("schema", &privateCARotationJournal::Schema),
      json::Optional("accepted", &privateCARotationJournal::Accepted),
  };
  return table;
}

config::Certificate movedCertificate(const config::Certificate& certificate,
                                     const privateca::CA& successor) {
  config::Certificate moved = certificate;
  // A certificate without private CA settings comes back unchanged.
  if (moved.private_ca) {
    // The id and the fingerprint change together so that both describe the successor; the other
    // settings are kept. The offer's spelling may be in upper case, but the configuration gets the
    // lower-case form.
    moved.private_ca->ca_id = base::ToLowerASCII(successor.ID);
    moved.private_ca->ca_fingerprint_sha256 = successor.FingerprintSHA256;
  }
  return moved;
}

privateCAMoveList privateCAMoves(Agent& agent, const config::Config& config, base::Time now) {
  privateCAMoveList out;
  // Keyed by lower-case id, while the values keep the offer's own spelling for messages and
  // answers.
  std::map<std::string, privateca::CA> listed;
  {
    std::lock_guard lock(agent.mu);
    // Without a usable offer nothing is known about any CA, so the result is empty and no problem
    // is reported.
    if (!privateCABoundLocked(agent, config) ||
        agent.privateCA.cache.Status != kOfferAvailable) {
      return out;
    }
    for (const privateca::CA& ca : agent.privateCA.cache.CAs) {
      listed.emplace(base::ToLowerASCII(ca.ID), ca);
    }
  }
  for (const config::Certificate& certificate : config.certificates) {
    if (config::IssuerKind(certificate) != config::kIssuerPrivateCA || !certificate.private_ca) {
      continue;
    }
    auto from = listed.find(base::ToLowerASCII(certificate.private_ca->ca_id));
    // An unlisted CA, one that is not retiring and one without a named successor give neither a
    // move nor a problem; the accept command answers "not-found" for them.
    if (from == listed.end() || from->second.Status != "retiring" ||
        from->second.SuccessorCAID.empty()) {
      continue;
    }
    const privateca::CA& retiring = from->second;
    auto to = listed.find(base::ToLowerASCII(retiring.SuccessorCAID));
    // The successor must be active itself. If A names B and B is already retiring in favour of C,
    // the certificate on A is reported as a problem and is not moved on to C.
    if (to == listed.end() || !to->second.Active()) {
      out.problems[certificate.id] = fmt::format(
          "the successor {} of the retiring Corvane Private CA {} is not yet offered to this agent",
          retiring.SuccessorCAID, base::Quote(label(retiring)));
      continue;
    }
    const privateca::CA& successor = to->second;
    // Checks the certificate as it would be after the move, since its names or lifetime settings
    // may suit the old CA and not the new one.
    if (base::Status fits =
            privateca::CheckRequest(successor, movedCertificate(certificate, successor), now);
        !fits) {
      out.problems[certificate.id] =
          fmt::format("the successor CA {} would not issue this certificate ({}); review the "
                      "certificate",
                      base::Quote(label(successor)), fits.error().message());
      continue;
    }
    // Both CA records are copied, so a move stays usable after `listed` is gone.
    out.moves.push_back({.certificateID = certificate.id,
                         .from = retiring,
                         .to = successor,
                         .sameRoot = privateca::SameRoot(retiring, successor)});
  }
  return out;
}

void followPrivateCARotations(Agent& agent, const base::Context&, const config::Config& config) {
  privateCAMoveList found = privateCAMoves(agent, config, agent.clock->Now());
  std::vector<notice> notices;
  // Pointers into `found.moves`, which is not changed after this, so they stay valid to the end of
  // the function.
  std::vector<const privateCAMove*> routine;
  {
    std::lock_guard lock(agent.mu);
    for (const auto& [id, problem] : found.problems) {
      // The problem text is part of the key, so a certificate whose reason changes is logged
      // again, while the same reason is not repeated.
      if (firstTime(agent, "problem|" + id + "|" + problem)) {
        agent.Log.Warn("Private CA rotation is not followed for certificate " + id + ": " + problem,
                       {{"certificate", id}});
      }
    }
    for (const privateCAMove& move : found.moves) {
      if (move.sameRoot) {
        routine.push_back(&move);
        continue;
      }
      // Keyed by successor as well: if the platform names a different one later, the administrator
      // is told again.
      if (firstTime(agent, "approval|" + move.certificateID + "|" + move.to.ID)) {
        notices.push_back(
            {"private-ca-rotation-needs-approval", move.certificateID,
             fmt::format("Corvane Private CA {} is retiring; its successor {} chains to a different "
                         "root, so certificate {} was not moved. Trust the new root where it is "
                         "needed, then run: corvane private-ca accept-rotation {}",
                         base::Quote(label(move.from)), base::Quote(label(move.to)),
                         move.certificateID, move.certificateID)});
      }
    }
  }
  for (const notice& n : notices) agent.eventForJob(n.kind, n.id, "", n.message);
  if (routine.empty()) return;

  // While the lock is on, no routine move is applied. Nothing needs to be queued, because the next
  // call works the moves out again from the offer.
  if (agent.configLockState(kLockAge).locked) {
    std::lock_guard lock(agent.mu);
    for (const privateCAMove* move : routine) {
      if (firstTime(agent, "locked|" + move->certificateID + "|" + move->to.ID)) {
        agent.Log.Info("The configuration lock is on; certificate " + move->certificateID +
                           " keeps renewing from the retiring Corvane Private CA " +
                           label(move->from) + " until the lock is turned off",
                       {{"certificate", move->certificateID}});
      }
    }
    return;
  }
  for (const privateCAMove* move : routine) {
    // Moves are applied one at a time, each on the configuration left by the one before, so a
    // failure does not hold back the rest.
    base::Status applied = applyPrivateCARotation(agent, *move, true);
    if (applied) continue;
    std::lock_guard lock(agent.mu);
    if (firstTime(agent, "failed|" + move->certificateID + "|" + move->to.ID + "|" +
                             applied.error().message())) {
      agent.Log.Warn(
          "Private CA rotation could not be followed; retried after the next availability check",
          {{"certificate", move->certificateID}, {"error", applied.error()}});
    }
  }
}

base::Status applyPrivateCARotation(Agent& agent, const privateCAMove& move, bool routine) {
  // A failed change returns before the event, so the event stands for a configuration that was
  // really applied. No certificate is issued here; the present one stays until its renewal.
  if (base::Status changed = applyPrivateCARotationConfig(agent, move, routine); !changed) {
    return changed;
  }
  agent.eventForJob(
      "private-ca-rotated", move.certificateID, "",
      fmt::format("Certificate {} moved from the retiring Corvane Private CA {} to its successor "
                  "{} ({}); the next scheduled renewal issues from the successor",
                  move.certificateID, base::Quote(label(move.from)), base::Quote(label(move.to)),
                  routine ? "it chains to the same root, so relying parties keep trusting it"
                          : "accepted by an administrator"));
  return base::Ok();
}

ipc::Response privateCAAcceptRotation(Agent& agent, const ipc::Request& request) {
  acceptRotationPayload payload;
  if (base::Status s = json::Strict(request.payload.view(), payload, kMaxPayloadBytes); !s) {
    return bad("invalid", s.error().message());
  }
  if (!config::ValidID(payload.certificate_id)) {
    return bad("invalid", "name the certificate ID whose CA is retiring");
  }
  // Answers "busy" at once instead of waiting behind a running pass. Once taken, `work` is held
  // until the answer is built, over both the search and the change.
  std::unique_lock work(agent.work, std::try_to_lock);
  if (!work.owns_lock()) {
    return bad("busy", "wait for active work before accepting a Private CA rotation");
  }
  const config::Config config = agent.Config();
  privateCAMoveList found = privateCAMoves(agent, config, agent.clock->Now());
  for (const privateCAMove& move : found.moves) {
    if (move.certificateID != payload.certificate_id) continue;
    // Passing false skips the change review, so this path serves same-root moves and moves to
    // another root alike.
    if (base::Status applied = applyPrivateCARotation(agent, move, false); !applied) {
      return bad("conflict", applied.error().message());
    }
    json::Object answer;
    answer.Set("certificate_id", json::Value::String(move.certificateID));
    // The ids are given as the offer spells them, which can differ in case from what the
    // configuration now holds.
    answer.Set("from_ca_id", json::Value::String(move.from.ID));
    answer.Set("to_ca_id", json::Value::String(move.to.ID));
    answer.Set("same_root", json::Value::Bool(move.sameRoot));
    return good(json::Value::MakeObject(std::move(answer)));
  }
  // The certificate is on a retiring CA but cannot move; the stored reason becomes the answer.
  if (auto problem = found.problems.find(payload.certificate_id); problem != found.problems.end()) {
    return bad("unavailable", problem->second);
  }
  return bad("not-found", "certificate " + payload.certificate_id +
                              " does not name a retiring Corvane Private CA with a successor this "
                              "agent may use");
}

void loadPrivateCARotationsLocked(Agent& agent) {
  PrivateCAMemory& memory = agent.privateCA;
  if (memory.journalLoaded) return;
  // Set before the file is read, so a failed read is not tried again in this run and its warning
  // appears once.
  memory.journalLoaded = true;
  memory.journal = privateCARotationJournal{};
  base::Result<std::string> data =
      agent.Files->Read(kPrivateCARotationFile, kMaxPrivateCARotationBytes);
  if (!data) {
    // A missing file is the normal state before the first move and gives an empty journal without
    // a warning.
    if (!data.error().Is(safeio::kErrNotExist)) {
      agent.Log.Warn(
          "Private CA rotation journal is unreadable; followed rotations need Renew now to be "
          "accepted",
          {{"error", data.error()}});
    }
    return;
  }
  privateCARotationJournal journal;
  // Cleared first so that a schema of 1 can only have come from the file and not from the struct's
  // default.
  journal.Schema = 0;
  // Parsed into a local and taken whole or not at all: a file that fails part of the way leaves
  // the journal empty.
  if (!json::Strict(*data, journal, kMaxPrivateCARotationBytes) || journal.Schema != 1) {
    agent.Log.Warn(
        "Private CA rotation journal is invalid; followed rotations need Renew now to be "
        "accepted");
    return;
  }
  memory.journal = std::move(journal);
}

bool rotationAcceptedLocked(Agent& agent, std::string_view certificate_id, std::string_view from,
                            std::string_view to) {
  loadPrivateCARotationsLocked(agent);
  for (const privateCARotationEntry& entry : agent.privateCA.journal.Accepted) {
    // The direction counts: an entry from A to B does not accept a move from B back to A.
    if (entry.CertificateID == certificate_id && base::EqualFoldASCII(entry.FromCAID, from) &&
        base::EqualFoldASCII(entry.ToCAID, to)) {
      return true;
    }
  }
  return false;
}

base::Status recordRotationLocked(Agent& agent, std::string_view certificate_id,
                                  std::string_view from, std::string_view to, base::Time now) {
  // This call also loads the journal, which the copy below relies on. A move that is already
  // recorded keeps its first time.
  if (rotationAcceptedLocked(agent, certificate_id, from, to)) return base::Ok();
  privateCARotationJournal next = agent.privateCA.journal;
  next.Schema = 1;
  next.Accepted.push_back({.CertificateID = std::string(certificate_id),
                           .FromCAID = base::ToLowerASCII(from),
                           .ToCAID = base::ToLowerASCII(to),
                           .At = now});
  // New entries go to the end, so the front holds the oldest. With 257 entries the range from
  // begin to end minus 256 is one entry, and that one is dropped.
  if (next.Accepted.size() > kMaxPrivateCARotations) {
    next.Accepted.erase(next.Accepted.begin(),
                        next.Accepted.end() - static_cast<std::ptrdiff_t>(kMaxPrivateCARotations));
  }
  // The write goes first: if it fails, memory still agrees with the disk, and the caller stops
  // before it touches the configuration.
  if (!agent.Files->Write(kPrivateCARotationFile, json::Marshal(next))) {
    return base::Fail("the Private CA rotation journal could not be saved");
  }
  agent.privateCA.journal = std::move(next);
  return base::Ok();
}

}  // namespace corvane::agent
