/*
 * Binds the state records to their JSON keys, keeps report bodies as encoded text, and hashes the
 * deployment targets of a certificate. A record's table pairs each key with a member, and the JSON
 * layer goes through that table both to read and to write, so the two directions cannot drift
 * apart. Nested records, such as a report inside a delivery, are handled by their own tables in
 * turn. Report bodies bypass this: they are encoded or checked once and their text is then reused
 * by later writes.
 */
#include "agent/core/records.h"

#include <memory>

#include "agent/core/state.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/sha256.h"
#include "config/accessors.h"

namespace corvane::agent {

using json::Field;
using json::Optional;

// Encodes the value, then runs the strict nesting check on the resulting text with the state
// file's size and collection limits. Text that the check refuses is still kept, but marked
// unreadable with nesting 0, so the failure shows up through readable() and not as an error here.
ReportPayload::ReportPayload(const json::Value& value) {
  // JSON null is held as a null pointer, the same form a default payload has.
  if (value.is_null()) return;
  auto held = std::make_shared<Held>();
  held->text = json::Write(value);
  const base::Result<size_t> nesting =
      json::CheckStrictNesting(held->text, kMaxStateBytes, json::kPersistentCollectionLimit);
  held->readable = nesting.has_value();
  held->nesting = nesting.value_or(0);
  // Filled first and then stored as a pointer to const, so no copy can change the shared text.
  held_ = std::move(held);
}

// Trusts the caller that the text has passed the strict reader, so it is marked readable without a
// second check. The view is copied into a string, since the payload outlives the reader's buffer.
// The text "null" becomes the null pointer, as in the constructor.
ReportPayload ReportPayload::Read(std::string_view text, size_t nesting) {
  ReportPayload out;
  if (text != "null") out.held_ = std::make_shared<const Held>(std::string(text), true, nesting);
  return out;
}

void ReportPayload::WriteTo(json::Writer& w) const {
  // Passing `held_` along gives the writer a share in the text, so output that refers to it stays
  // valid after this payload is gone.
  if (held_ != nullptr && held_->readable) return w.Splice(held_->text, held_->nesting, held_);
  // Reached by null and by text that failed the strict check; neither has a nesting depth to vouch
  // for, so the writer gets plain encoded text.
  w.Encoded(text());
}

// Null has no stored text, so a static string stands in and the returned reference is valid in
// either case. For other payloads the reference lasts only as long as some copy still holds the
// text.
const std::string& ReportPayload::text() const {
  static const std::string null("null");
  return held_ == nullptr ? null : held_->text;
}

json::Value ReportPayload::value() const {
  // Parses the whole text on each call, so a caller that needs several members should keep the
  // result.
  base::Result<json::Value> v = json::Parse(text());
  return v ? std::move(*v) : json::Value();
}

// As in the other JsonTable functions, the table is a local static: built at the first call, then
// shared for the life of the process. An Optional key is left out while its member is empty, a
// Field key is written regardless. Renaming or dropping a key makes strict reading refuse state
// files that still contain it.
const json::Table<Event>& Event::JsonTable() {
  static const json::Table<Event> table{
      Field("at", &Event::at),
      Field("type", &Event::type),
      Optional("resource", &Event::resource),
      Optional("job_id", &Event::job_id),
      Field("message", &Event::message),
  };
  return table;
}

// A false `is_ca` is left out and an absent one keeps the default false, so the two cannot be told
// apart after reading. The validity times are written even when zero.
const json::Table<DiscoveryCertificate>& DiscoveryCertificate::JsonTable() {
  static const json::Table<DiscoveryCertificate> table{
      Field("subject", &DiscoveryCertificate::subject),
      Field("issuer", &DiscoveryCertificate::issuer),
      Field("thumbprint", &DiscoveryCertificate::thumbprint),
      Field("sha256", &DiscoveryCertificate::sha256),
      Optional("serial_number", &DiscoveryCertificate::serial_number),
      Optional("template_oid", &DiscoveryCertificate::template_oid),
      Optional("template_name", &DiscoveryCertificate::template_name),
      Optional("is_ca", &DiscoveryCertificate::is_ca),
      Field("not_before", &DiscoveryCertificate::not_before),
      Field("not_after", &DiscoveryCertificate::not_after),
      Optional("adcs_template_name", &DiscoveryCertificate::adcs_template_name),
  };
  return table;
}

// `trusted` is written even when false, while a false `paused` or `report_skipped_by_policy` is
// left out. A row for a failed probe can thus consist of location, error, trusted and observed_at
// alone.
const json::Table<DiscoveryRecord>& DiscoveryRecord::JsonTable() {
  static const json::Table<DiscoveryRecord> table{
      Optional("source", &DiscoveryRecord::source),
      Optional("monitor_id", &DiscoveryRecord::monitor_id),
      Optional("monitor_kind", &DiscoveryRecord::monitor_kind),
      Optional("platform", &DiscoveryRecord::platform),
      Optional("certificate", &DiscoveryRecord::certificate),
      Optional("report_skipped_by_policy", &DiscoveryRecord::report_skipped_by_policy),
      Optional("crl", &DiscoveryRecord::crl),
      Optional("paused", &DiscoveryRecord::paused),
      Field("location", &DiscoveryRecord::location),
      Optional("error", &DiscoveryRecord::error),
      Field("trusted", &DiscoveryRecord::trusted),
      Field("observed_at", &DiscoveryRecord::observed_at),
      Optional("notes", &DiscoveryRecord::notes),
  };
  return table;
}

// A group with 3 certificates and no errors is written with "certificates":3 and without "errors";
// with no certificates it still says "certificates":0.
const json::Table<DiscoveryGroup>& DiscoveryGroup::JsonTable() {
  static const json::Table<DiscoveryGroup> table{
      Field("key", &DiscoveryGroup::key),
      Optional("source", &DiscoveryGroup::source),
      Optional("monitor_id", &DiscoveryGroup::monitor_id),
      Optional("monitor_kind", &DiscoveryGroup::monitor_kind),
      Optional("platform", &DiscoveryGroup::platform),
      Field("target", &DiscoveryGroup::target),
      Field("certificates", &DiscoveryGroup::certificates),
      Optional("crls", &DiscoveryGroup::crls),
      Optional("errors", &DiscoveryGroup::errors),
      Optional("details", &DiscoveryGroup::details),
  };
  return table;
}

// `events` has a key like any other member, so the table itself does not keep it out of the state
// file: a job must have the list empty when it is stored. A queued job still writes `started_at`
// and `completed_at`, as zero times.
const json::Table<Job>& Job::JsonTable() {
  static const json::Table<Job> table{
      Field("id", &Job::id),
      Field("command", &Job::command),
      Optional("certificate_id", &Job::certificate_id),
      Field("revision", &Job::revision),
      Field("phase", &Job::phase),
      Optional("error", &Job::error),
      Field("queued_at", &Job::queued_at),
      Field("started_at", &Job::started_at),
      Field("completed_at", &Job::completed_at),
      Optional("events", &Job::events),
      Optional("discoveries", &Job::discoveries),
      Optional("discovery_groups", &Job::discovery_groups),
  };
  return table;
}

const json::Table<RenewalCheckRecord>& RenewalCheckRecord::JsonTable() {
  static const json::Table<RenewalCheckRecord> table{
      Field("at", &RenewalCheckRecord::at),
      Field("decision", &RenewalCheckRecord::decision),
      Field("next_renewal", &RenewalCheckRecord::next_renewal),
      Field("next_attempt", &RenewalCheckRecord::next_attempt),
  };
  return table;
}

// No length is limited here; an oversized thumbprint is stopped only by the size limit on the
// whole document.
const json::Table<StorePredecessor>& StorePredecessor::JsonTable() {
  static const json::Table<StorePredecessor> table{
      Field("renewal_id", &StorePredecessor::renewal_id),
      Field("store", &StorePredecessor::store),
      Field("thumbprint", &StorePredecessor::thumbprint),
      Field("superseded_by", &StorePredecessor::superseded_by),
      Field("superseded_at", &StorePredecessor::superseded_at),
  };
  return table;
}

const json::Table<KnownManagedEndpoint>& KnownManagedEndpoint::JsonTable() {
  static const json::Table<KnownManagedEndpoint> table{
      Field("hostname", &KnownManagedEndpoint::hostname),
      Field("port", &KnownManagedEndpoint::port),
      Optional("label", &KnownManagedEndpoint::label),
      Field("last_seen", &KnownManagedEndpoint::last_seen),
  };
  return table;
}

// Both counts are written even at 0, so a chain that was captured but not submitted remains
// visible in the record.
const json::Table<ChainEvidence>& ChainEvidence::JsonTable() {
  static const json::Table<ChainEvidence> table{
      Field("captured", &ChainEvidence::captured),
      Field("submitted", &ChainEvidence::submitted),
      Optional("omission", &ChainEvidence::omission),
  };
  return table;
}

// The payload goes through the codec of ReportPayload, which on decoding takes over the text
// without building a value from it. As a Field, a null payload is still written, as null.
const json::Table<Report>& Report::JsonTable() {
  static const json::Table<Report> table{
      Field("route", &Report::route),
      Field("payload", &Report::payload),
      Optional("owner", &Report::owner),
      Field("attempts", &Report::attempts),
      Field("next_attempt", &Report::next_attempt),
      Optional("queued_at", &Report::queued_at),
      Optional("chain_evidence", &Report::chain_evidence),
  };
  return table;
}

// An empty `phase` is written too, since empty is a state of its own here. `pending_report` embeds
// a whole Report, so a change to that table also changes stored deliveries.
const json::Table<Delivery>& Delivery::JsonTable() {
  static const json::Table<Delivery> table{
      Field("generation", &Delivery::generation),
      Field("target_hash", &Delivery::target_hash),
      Field("phase", &Delivery::phase),
      Optional("owner", &Delivery::owner),
      Optional("discarded", &Delivery::discarded),
      Optional("reported_to", &Delivery::reported_to),
      Field("attempts", &Delivery::attempts),
      Field("next_attempt", &Delivery::next_attempt),
      Optional("error", &Delivery::error),
      Optional("thumbprint", &Delivery::thumbprint),
      Optional("pending_report", &Delivery::pending_report),
      Optional("deferred_until", &Delivery::deferred_until),
      Optional("window_source", &Delivery::window_source),
  };
  return table;
}

// With each key optional, a default binding is written as an empty object.
const json::Table<ReportingRun>& ReportingRun::JsonTable() {
  static const json::Table<ReportingRun> table{
      Optional("owner", &ReportingRun::owner),
      Optional("run_id", &ReportingRun::run_id),
      Optional("generation", &ReportingRun::generation),
      Optional("discarded", &ReportingRun::discarded),
  };
  return table;
}

namespace {

// The inline fingerprint list: written only while no slot file holds the fingerprints.
class InlineFingerprints final : public json::FieldDef<IgnoredPolicy>::Ops {
 public:
  // Reads the list even if the document also names a slot file; the rule that only one of them is
  // stored is applied on writing alone.
  base::Status Read(const json::Value& v, IgnoredPolicy& r, json::BindState& st) const override {
    return json::ReadInto(v, r.fingerprints, st);
  }
  // Does not look at the slot file name, but relies on Empty having been asked first.
  void Write(const IgnoredPolicy& r, json::Writer& w) const override {
    json::WriteFrom(r.fingerprints, w);
  }
  // Reports a filled list as empty once a slot file is named. With one fingerprint and
  // "ignored-policy-a.bin" it returns true and the key is omitted; with the name cleared it
  // returns false and the list is written.
  bool Empty(const IgnoredPolicy& r) const override {
    return r.fingerprints.empty() || !r.fingerprint_file.empty();
  }
};

}  // namespace

// The `true` marks "fingerprints" as optional, which is what makes Empty decide on it. The `index`
// member has no key, so a policy that was just read has no look-up set until one is built.
const json::Table<IgnoredPolicy>& IgnoredPolicy::JsonTable() {
  static const json::Table<IgnoredPolicy> table{
      Optional("api_base", &IgnoredPolicy::api_base),
      Optional("organization", &IgnoredPolicy::organization),
      Optional("key_hash", &IgnoredPolicy::key_hash),
      Optional("scope", &IgnoredPolicy::scope),
      json::FieldDef<IgnoredPolicy>("fingerprints", true, std::make_shared<InlineFingerprints>()),
      Optional("fingerprint_file", &IgnoredPolicy::fingerprint_file),
      Optional("fingerprint_hash", &IgnoredPolicy::fingerprint_hash),
      Optional("fingerprint_count", &IgnoredPolicy::fingerprint_count),
      Field("refreshed_at", &IgnoredPolicy::refreshed_at),
      Field("next_attempt", &IgnoredPolicy::next_attempt),
  };
  return table;
}

// `key_hash` is written even when empty, because an empty one says that the key exchange has not
// happened yet.
const json::Table<EnrollmentIntent>& EnrollmentIntent::JsonTable() {
  static const json::Table<EnrollmentIntent> table{
      Field("api_base", &EnrollmentIntent::api_base),
      Field("key_hash", &EnrollmentIntent::key_hash),
  };
  return table;
}

const json::Table<CredentialRemovalIntent>& CredentialRemovalIntent::JsonTable() {
  static const json::Table<CredentialRemovalIntent> table{
      Field("api_bases", &CredentialRemovalIntent::api_bases),
      Optional("notification_uncertain", &CredentialRemovalIntent::notification_uncertain),
  };
  return table;
}

const json::Table<CredentialRejection>& CredentialRejection::JsonTable() {
  static const json::Table<CredentialRejection> table{
      Field("at", &CredentialRejection::at),
      Field("status", &CredentialRejection::status),
      Optional("route", &CredentialRejection::route),
  };
  return table;
}

// `checking` and `install_started` are stored as well, so after a restart they read as they stood
// at the last write. An `installer_pid` of 0 is left out, which makes 0 the same as none.
const json::Table<UpdateStatus>& UpdateStatus::JsonTable() {
  static const json::Table<UpdateStatus> table{
      Field("current_version", &UpdateStatus::current_version),
      Optional("latest_version", &UpdateStatus::latest_version),
      Field("update_available", &UpdateStatus::update_available),
      Field("last_checked", &UpdateStatus::last_checked),
      Field("next_check", &UpdateStatus::next_check),
      Field("checking", &UpdateStatus::checking),
      Field("install_started", &UpdateStatus::install_started),
      Optional("install_version", &UpdateStatus::install_version),
      Optional("installer_pid", &UpdateStatus::installer_pid),
      Optional("error", &UpdateStatus::error),
  };
  return table;
}

// Collects the deployments in the order of the plan's IDs, not in that of the configuration, so
// reordering the deployments alone keeps the hash as long as their IDs are unique. Whole records
// are hashed, so a change to any encoded setting of a target gives a new hash.
std::string deliveryTargetHash(const config::Config& config,
                               const config::Certificate& certificate) {
  const std::vector<std::string> ids = config::PlanIDs(certificate);
  std::vector<config::Deployment> targets;
  for (const auto& id : ids) {
    for (const auto& d : config.deployments) {
      // An ID without a deployment adds nothing and raises no error. The loop does not stop at a
      // match, so a repeated ID adds its deployment again.
      if (d.id == id) targets.push_back(d);
    }
  }
  std::string text;
  // One target is encoded as a bare object, {...}, and two as a list, [{...},{...}]. Wrapping the
  // single one in a list as well would change its hash although the target is the same.
  if (targets.size() >= 2) {
    text = base::json::Marshal(targets);
  } else {
    // With no target at all, a default Deployment is encoded, so the result is still a regular
    // hash and not an empty string.
    text = base::json::Marshal(targets.empty() ? config::Deployment{} : targets.front());
  }
  return base::SHA256Hex(text);
}

}  // namespace corvane::agent
