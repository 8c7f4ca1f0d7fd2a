/*
 * Cuts scan results to a size that can be stored and shapes them for the scan history. Both merge
 * functions pass their rows through newestFirst, which sorts, applies the row bound and leaves the
 * byte bound to boundedInventory; the counts travel in an InventoryCut to recordInventoryCut.
 * Separately, discoveryRecords narrows observations to records, and discoveryGroups gathers those
 * under discoveryGroupKey and adds configured monitors that gave none. retainDiscoveryHistory then
 * trims the records and groups held by a list of jobs, which must be ordered oldest first because
 * the trimming walks it from the back.
 */
#include "agent/core/discovery_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "agent/core/agent.h"
#include "agent/core/bounded_text.h"
#include "base/json/bind.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "discovery/files.h"

namespace corvane::agent {
namespace {

// The limit counts bytes, not characters, and a character that straddles it is left out whole, so
// the result can be shorter than the limit.
std::string B(const std::string& text, size_t limit) { return base::BoundedUTF8(text, limit); }

// Starts from a full copy, so a field not named below, such as IsCA or the validity dates, passes
// through unchanged. A new text field stays unbounded until it gets a line here.
certificates::Facts persistentFacts(const certificates::Facts& f) {
  certificates::Facts out = f;
  out.Subject = B(f.Subject, 1024);
  out.SubjectDN = B(f.SubjectDN, 4096);
  out.Issuer = B(f.Issuer, 1024);
  out.IssuerDN = B(f.IssuerDN, 4096);
  out.Thumbprint = B(f.Thumbprint, 64);
  out.SHA256 = B(f.SHA256, 64);
  out.PublicKeySHA256 = B(f.PublicKeySHA256, 64);
  out.SerialNumber = B(f.SerialNumber, 256);
  out.TemplateOID = B(f.TemplateOID, 256);
  out.TemplateName = B(f.TemplateName, 512);
  out.Source = B(f.Source, 64);
  out.Location = B(f.Location, 2048);
  out.DiscoveryKind = B(f.DiscoveryKind, 64);
  out.AdcsTemplateName = B(f.AdcsTemplateName, 512);
  out.SANs.clear();
  // Both the number of names and the length of each are bounded: 300 names of 300 bytes become 256
  // names of 256 bytes.
  for (size_t i = 0; i < f.SANs.size() && i < 256; ++i) out.SANs.push_back(B(f.SANs[i], 256));
  out.CertificateB64.clear();
  out.Extensions.clear();
  return out;
}

// The compact JSON length of a value, the encoding of the state file.
template <class T>
size_t EncodedSize(const T& value) {
  return base::json::Marshal(value).size();
}

// The sort is stable, so rows observed at the same time keep the order they came in.
// mergeManagedInventory relies on this to put its fresh rows ahead of equally old earlier ones.
std::vector<Observation> newestFirst(std::vector<Observation> rows, InventoryCut* cut) {
  std::stable_sort(rows.begin(), rows.end(), [](const Observation& a, const Observation& b) {
    return b.observed_at < a.observed_at;
  });
  const size_t offered = rows.size();
  // Must follow the sort, so that the oldest rows are the ones to go, and it spares encoding rows
  // that could not stay.
  if (rows.size() > kMaxInventoryRows) rows.resize(kMaxInventoryRows);
  std::vector<Observation> kept = boundedInventory(rows, cut);
  // boundedInventory saw only the rows left after the resize and counted those as offered. For
  // 3500 rows it reports 3000, and this puts 3500 back while within_rows stays 3000.
  if (cut != nullptr) cut->offered = offered;
  return kept;
}

// Takes the first name that is set, with the OID as the last resort. Without a certificate the
// label is empty, and callers fall back to other fields.
std::string templateLabel(const DiscoveryRecord& r) {
  if (!r.certificate) return "";
  if (!r.certificate->adcs_template_name.empty()) return r.certificate->adcs_template_name;
  if (!r.certificate->template_name.empty()) return r.certificate->template_name;
  return r.certificate->template_oid;
}

// Rebuilds each job's list (`Field`) newest job first within `budget` bytes, `first_extra` being
// the bytes the list's key adds to a job that keeps anything.
// A record standing for a configured monitor.
DiscoveryRecord monitorRecord(std::string source, std::string id, std::string kind,
                              std::string location, std::string notes) {
  DiscoveryRecord r;
  r.source = std::move(source);
  r.monitor_id = std::move(id);
  r.monitor_kind = std::move(kind);
  r.location = std::move(location);
  r.notes = std::move(notes);
  return r;
}

template <auto Field>
void retainByBytes(std::vector<Job>& jobs, size_t budget, size_t first_extra) {
  // One budget serves all jobs, and the walk starts at the back, where the newest job is.
  size_t left = budget;
  for (auto job = jobs.rbegin(); job != jobs.rend(); ++job) {
    auto& list = (*job).*Field;
    std::remove_reference_t<decltype(list)> kept;
    for (auto& item : list) {
      // The first item kept also pays for the list's key, each later one for a comma. A job that
      // keeps nothing pays nothing.
      const size_t cost = EncodedSize(item) + (kept.empty() ? first_extra : 1);
      // Ends this job's list only; older jobs may still use what is left. With 100 bytes left, an
      // item costing 120 stops its job, but an older job's item costing 60 is kept and leaves 40.
      if (cost > left) break;
      left -= cost;
      kept.push_back(std::move(item));
    }
    list = std::move(kept);
  }
}

}  // namespace

std::optional<crl::Facts> boundedCrlFacts(const std::optional<crl::Facts>& facts) {
  if (!facts) return std::nullopt;
  crl::Facts out = *facts;
  out.issuer_dn = B(facts->issuer_dn, 1024);
  out.issuer_cn = B(facts->issuer_cn, 255);
  out.crl_number = B(facts->crl_number, 128);
  out.base_crl_number = B(facts->base_crl_number, 128);
  out.signature_algorithm = B(facts->signature_algorithm, 64);
  out.authority_key_id = B(facts->authority_key_id, 128);
  out.sha256 = B(facts->sha256, 64);
  return out;
}

// Built from an empty Observation rather than from a copy, so a field without a line here is
// dropped, as chain_der is. A new field that should survive storage has to be added.
Observation persistentObservation(const Observation& row) {
  Observation out;
  out.source = B(row.source, 64);
  out.monitor_id = B(row.monitor_id, 256);
  out.monitor_kind = B(row.monitor_kind, 64);
  out.platform = B(row.platform, 1024);
  if (row.certificate) out.certificate = persistentFacts(*row.certificate);
  out.report_skipped_by_policy = row.report_skipped_by_policy;
  out.crl = boundedCrlFacts(row.crl);
  out.paused = row.paused;
  out.location = B(row.location, 2048);
  out.error = B(row.error, 1024);
  out.trusted = row.trusted;
  out.observed_at = row.observed_at;
  out.notes = B(row.notes, 2048);
  return out;
}

// Works on a copy, unlike persistentObservation: fields not named here are kept as they are, and
// only the listed texts are cut.
DiscoveryRecord persistentDiscoveryRecord(const DiscoveryRecord& r) {
  DiscoveryRecord out = r;
  out.source = B(r.source, 64);
  out.monitor_id = B(r.monitor_id, 256);
  out.monitor_kind = B(r.monitor_kind, 64);
  out.platform = B(r.platform, 1024);
  if (r.certificate) {
    // `out` is a copy of `r`, so its certificate is present whenever the one just tested is.
    DiscoveryCertificate& c = *out.certificate;
    c.subject = B(c.subject, 1024);
    c.issuer = B(c.issuer, 1024);
    c.thumbprint = B(c.thumbprint, 64);
    c.sha256 = B(c.sha256, 64);
    c.serial_number = B(c.serial_number, 256);
    c.template_oid = B(c.template_oid, 256);
    c.template_name = B(c.template_name, 512);
    c.adcs_template_name = B(c.adcs_template_name, 512);
  }
  out.crl = boundedCrlFacts(r.crl);
  out.location = B(r.location, 2048);
  out.error = B(r.error, 1024);
  out.notes = B(r.notes, 2048);
  return out;
}

DiscoveryGroup persistentDiscoveryGroup(const DiscoveryGroup& g) {
  DiscoveryGroup out = g;
  out.key = B(g.key, 1024);
  out.source = B(g.source, 64);
  out.monitor_id = B(g.monitor_id, 256);
  out.monitor_kind = B(g.monitor_kind, 64);
  out.platform = B(g.platform, 1024);
  out.target = B(g.target, 2048);
  out.details = B(g.details, 1024);
  return out;
}

// Measures each row after cutting its texts, as that is the form stored, and adds a comma for each
// row but the first. Two rows of 100 bytes take 2 + 100 = 102, then 102 + 100 + 1 = 203.
std::vector<Observation> boundedInventory(const std::vector<Observation>& rows, InventoryCut* cut) {
  std::vector<Observation> kept;
  size_t size = 2;  // the brackets
  for (const Observation& row : rows) {
    Observation bounded = persistentObservation(row);
    const size_t next = size + EncodedSize(bounded) + (kept.empty() ? 0 : 1);
    // Stopping instead of skipping keeps the result a prefix of the input. With rows sorted newest
    // first, no older row can remain while a newer one is missing.
    if (next > kMaxInventoryBytes) break;
    size = next;
    kept.push_back(std::move(bounded));
  }
  if (cut != nullptr) {
    *cut = {.offered = rows.size(), .within_rows = rows.size(), .kept = kept.size()};
  }
  return kept;
}

// The unnamed parameters have no effect: a full scan replaces the whole inventory. The signature
// matches that of mergeManagedInventory.
std::vector<Observation> mergeInventory(const std::vector<Observation>&,
                                        const std::vector<Observation>& fresh, const std::string&,
                                        InventoryCut* cut) {
  return newestFirst(fresh, cut);
}

std::vector<Observation> mergeManagedInventory(const std::vector<Observation>& previous,
                                               const std::vector<Observation>& fresh,
                                               const std::string& api_base, InventoryCut* cut) {
  // Fresh rows go in first, so they win ties in the stable sort and are the last to be cut among
  // rows of equal time.
  std::vector<Observation> rows = fresh;
  for (const Observation& row : previous) {
    // Only rows whose source is "platform" can be dropped. Of these, one for the same address with
    // kind "crl" or "adcs-template" stays, since a pass of endpoint checks does not renew it; an
    // empty kind counts as an endpoint.
    if (row.source == "platform" &&
        (row.platform != api_base || row.monitor_kind.empty() || row.monitor_kind == "tls")) {
      continue;
    }
    rows.push_back(row);
  }
  return newestFirst(std::move(rows), cut);
}

void recordInventoryCut(Agent& agent, const InventoryCut& cut) {
  if (cut.kept >= cut.offered) return;
  const std::string rows = fmt::format("{} observations", kMaxInventoryRows);
  const std::string bytes = fmt::format("{} KiB", kMaxInventoryBytes / 1024);
  // The bound (or both) that dropped rows: the row bound acts first, on the oldest rows.
  std::string bounds = bytes;
  // Fewer rows within the bound than offered means the row bound acted; fewer kept than within
  // means the byte bound acted too. Counts of 3500, 3000, 3000 name rows alone, 3001, 3000, 1310
  // name both, and 800, 800, 399 name bytes alone.
  if (cut.within_rows < cut.offered) {
    bounds = cut.kept < cut.within_rows ? rows + " and " + bytes : rows;
  }
  agent.event("inventory-truncated", "",
              fmt::format("Local inventory kept {} of {} observations; {} did not fit the stored "
                          "inventory's {}",
                          cut.kept, cut.offered, cut.offered - cut.kept, bounds));
}

// Gives one record per row in the same order. Of the certificate only the fields listed below go
// on; alternative names, full distinguished names and the public key hash are left behind.
std::vector<DiscoveryRecord> discoveryRecords(const std::vector<Observation>& rows) {
  std::vector<DiscoveryRecord> out;
  out.reserve(rows.size());
  for (const Observation& row : rows) {
    const Observation p = persistentObservation(row);
    DiscoveryRecord r{.source = p.source,
                      .monitor_id = p.monitor_id,
                      .monitor_kind = p.monitor_kind,
                      .platform = p.platform,
                      .certificate = std::nullopt,
                      .report_skipped_by_policy = p.report_skipped_by_policy,
                      .crl = p.crl,
                      .paused = p.paused,
                      .location = p.location,
                      .error = p.error,
                      .trusted = p.trusted,
                      .observed_at = p.observed_at,
                      .notes = p.notes};
    if (p.certificate) {
      const certificates::Facts& f = *p.certificate;
      r.certificate = DiscoveryCertificate{.subject = f.Subject,
                                           .issuer = f.Issuer,
                                           .thumbprint = f.Thumbprint,
                                           .sha256 = f.SHA256,
                                           .serial_number = f.SerialNumber,
                                           .template_oid = f.TemplateOID,
                                           .template_name = f.TemplateName,
                                           .is_ca = f.IsCA,
                                           .not_before = f.NotBefore,
                                           .not_after = f.NotAfter,
                                           .adcs_template_name = f.AdcsTemplateName};
    }
    out.push_back(persistentDiscoveryRecord(r));
  }
  return out;
}

// Joins source, kind and identity with a unit separator, so that neighbouring parts do not run
// together. A TLS monitor with id "t1" gives "tls", "tls" and "t1". Since the source is part of
// the key, platform rows never share a group with local ones of the same kind.
std::string discoveryGroupKey(const DiscoveryRecord& r) {
  std::string kind = r.monitor_kind;
  if (kind.empty()) {
    if (r.source == "crl") {
      kind = "crl";
    } else if (r.source == "tls" || r.source == "platform") {
      kind = "tls";
    } else if (r.source == "file" || r.source == "store") {
      kind = r.source;
    } else {
      kind = "unknown";
    }
  }
  std::string identity = r.monitor_id;
  // Without a monitor id, certificates of one template fall into one group wherever they were
  // found; other kinds are then told apart by location.
  if (identity.empty() && (kind == "template" || kind == "adcs-template")) {
    identity = templateLabel(r);
  }
  if (identity.empty()) identity = r.location;
  return r.source + '\x1f' + kind + '\x1f' + identity;
}

std::string discoveryTarget(const DiscoveryRecord& r) {
  std::string label;
  if (r.monitor_kind == "template" || r.monitor_kind == "adcs-template") label = templateLabel(r);
  if (label.empty()) label = r.notes;
  if (!label.empty()) {
    if (r.location.empty() || base::EqualFoldASCII(r.location, label)) return label;
    return label + " \u00b7 " + r.location;
  }
  if (!r.location.empty()) return r.location;
  if (!r.monitor_id.empty()) return r.monitor_id;
  return "Configured discovery";
}

std::vector<DiscoveryGroup> discoveryGroups(const std::vector<DiscoveryRecord>& records,
                                            const config::Config& configuration) {
  // Records of a pattern monitor carry the path of the file that matched. This map lets their
  // group show the pattern instead of whichever file came first. Disabled monitors are included,
  // unlike in the loops further down, because records may still name them.
  std::map<std::string, std::string> pattern_targets;
  for (const config::FileMonitor& m : configuration.file_monitors) {
    if (!discovery::IsPattern(m.path)) continue;
    pattern_targets[m.id] = discoveryTarget(monitorRecord("file", m.id, "file", m.path, m.notes));
  }
  std::vector<DiscoveryGroup> groups;
  std::map<std::string, size_t> by_key;
  // Finds the record's group or appends a new one. The reference points into `groups`, and a later
  // call may grow that vector, so it must not be used beyond the next call.
  const auto find = [&](const DiscoveryRecord& raw) -> DiscoveryGroup& {
    const DiscoveryRecord r = persistentDiscoveryRecord(raw);
    const std::string key = discoveryGroupKey(r);
    if (auto it = by_key.find(key); it != by_key.end()) return groups[it->second];
    std::string target = discoveryTarget(r);
    if (r.source == "file") {
      if (auto it = pattern_targets.find(r.monitor_id); it != pattern_targets.end()) {
        target = it->second;
      }
    }
    // The map holds the uncut key, whereas the stored group's key is cut to 1024 bytes, so lookups
    // have to go through the map.
    by_key[key] = groups.size();
    DiscoveryGroup group;
    group.key = key;
    group.source = r.source;
    group.monitor_id = r.monitor_id;
    group.monitor_kind = r.monitor_kind;
    group.platform = r.platform;
    group.target = std::move(target);
    groups.push_back(persistentDiscoveryGroup(group));
    return groups.back();
  };
  for (const DiscoveryRecord& r : records) {
    DiscoveryGroup& g = find(r);
    if (r.certificate) ++g.certificates;
    if (r.crl) ++g.crls;
    if (!r.error.empty()) {
      ++g.errors;
      // Compares by substring, so an error already contained in the details is counted but not
      // written again.
      if (g.details.find(r.error) == std::string::npos) {
        g.details = B(g.details.empty() ? r.error : g.details + " \u00b7 " + r.error, 1024);
      }
    }
  }
  for (const config::Monitor& m : configuration.monitors) {
    if (!m.enabled) continue;
    // Called for its effect alone: it adds a group with zero counts when no record produced this
    // key and leaves an existing group untouched. The source, kind and id must equal those of the
    // monitor's records, or the monitor would appear twice.
    find(monitorRecord("tls", m.id, "tls", m.host + ":" + std::to_string(m.port), m.notes));
  }
  for (const config::FileMonitor& m : configuration.file_monitors) {
    if (!m.enabled) continue;
    find(monitorRecord("file", m.id, "file", m.path, m.notes));
  }
  for (const config::CrlMonitor& m : configuration.crl_monitors) {
    if (!m.enabled) continue;
    find(monitorRecord("crl", m.id, "crl", m.source, m.notes));
  }
  for (const config::Store& s : configuration.stores) {
    if (!config::StoreMonitoringEnabled(configuration, s)) continue;
    // A blank template name leaves a plain store monitor. Otherwise the name travels in the notes,
    // because a record without a certificate has no template label, and so becomes the first part
    // of the target.
    const std::string template_name(base::TrimSpace(s.template_name));
    find(monitorRecord("store", s.id, template_name.empty() ? "store" : "template",
                       s.location + "\\" + s.name, template_name));
  }
  return groups;
}

void retainDiscoveryRecordsByBytes(std::vector<Job>& jobs) {
  retainByBytes<&Job::discoveries>(jobs, kMaxDiscoveryRecordBytes, 17);
}

void retainDiscoveryGroupsByBytes(std::vector<Job>& jobs) {
  retainByBytes<&Job::discovery_groups>(jobs, kMaxDiscoveryGroupBytes, 22);
}

void retainDiscoveryHistory(std::vector<Job>& jobs) {
  // Texts are cut before anything is measured, so the byte budgets below are spent on the form
  // that is stored.
  for (Job& job : jobs) {
    for (DiscoveryRecord& r : job.discoveries) r = persistentDiscoveryRecord(r);
    for (DiscoveryGroup& g : job.discovery_groups) g = persistentDiscoveryGroup(g);
  }
  size_t total = 0;
  bool any_kept = false;
  for (auto job = jobs.rbegin(); job != jobs.rend(); ++job) {
    if (job->discoveries.empty()) continue;
    // A job keeps all its records or none at this step, and the newest job with records always
    // keeps them. A job that does not fit does not block older ones: with 500, 2000 and 1500
    // records, oldest first, 1500 stay, 2000 are cleared and 500 stay.
    if (!any_kept || total + job->discoveries.size() <= kMaxDiscoveryRecords) {
      total += job->discoveries.size();
      any_kept = true;
    } else {
      job->discoveries.clear();
    }
  }
  // The byte bound comes after the count and can shorten even the newest job's list, from its end.
  retainDiscoveryRecordsByBytes(jobs);
  retainDiscoveryGroupsByBytes(jobs);
}

}  // namespace corvane::agent
