// The CRL pass of the local scan: every CRL distribution point the platform assigns to this
// agent and every one its configuration monitors, each source read at most once per pass,
// observed, reported (queued when the platform cannot take the report now) and, when the
// platform asks, its revoked entries uploaded in chunks.
//
// Threading: runs on the work pass's thread without any lock; credentialSuspended,
// queueReportWithEvidence and the persistence they do take `mu` themselves.
#include "agent/scans/crl_monitors.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "agent/core/agent.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cloud/errors.h"
#include "cloud/monitoring.h"
#include "config/crl_source.h"
#include "crl/errors.h"
#include "crl/parse.h"
#include "crl/reader.h"
#include "crl/revoked.h"
#include "platform/file.h"

namespace corvane::agent {
namespace {

// Limits the full error text stored in an observation; the fixed operator texts are not cut.
constexpr size_t kObservationErrorBytes = 1024;

// The outcome of reading and parsing one source in a pass.
struct crlReadResult {
  // Exactly one of `facts` and `err` is set once a read has ended; finish dereferences `facts` on
  // the strength of that.
  std::optional<crl::Facts> facts;
  crl::DER der;         // the CRL when it is at most crl::kMaxInlineCRLBytes long
  crl::DER revokedDER;  // a longer CRL with revoked entries, until the source's first report
  std::optional<base::Error> err;
  bool missing = false;  // the error is a file that does not exist
  bool fixed = false;    // the error is shown and reported as its fixed operator text
  std::string cacheKey;  // empty for a result that was never cached
};

// The state of one pass; lives for the pass only.
class crlRun {
 public:
  crlRun(Agent& agent, const base::Context& ctx, const config::Config& cfg, std::string_view host)
      : agent_(agent), ctx_(ctx), cfg_(cfg), host_(host) {}

  // The platform credential of the pass; empty when the platform is not used. Wiped with the
  // run.
  base::SecretBuffer key;

  crlReadResult readPlatform(std::string_view source, std::string_view kind);
  crlReadResult readLocal(std::string_view stored, const config::CrlSource& normalised);
  void finish(Observation& observation, crlReadResult result);

 private:
  using Fetch = std::function<base::Result<std::string>()>;
  crlReadResult readWith(std::string_view source, const Fetch& fetch, bool fixed);
  void report(const std::string& source, crlReadResult result);
  void uploadRevoked(const std::string& source, const crl::DER& der, const crl::Facts& facts);

  Agent& agent_;
  // The context and the configuration are held by reference and must outlive the run; the host
  // name is copied.
  const base::Context& ctx_;
  const config::Config& cfg_;
  std::string host_;
  // Keyed by "platform|" or "local|" plus the source key, because the two kinds of read follow
  // different source rules.
  std::map<std::string, crlReadResult> cache_;
  // The total size of the `der` values held in `cache_`. It never exceeds kMaxCachedCrlBytes,
  // which keeps the subtraction in readWith from wrapping around.
  size_t cachedDERBytes_ = 0;
  // Set when a report is answered with 404; the run then sends and queues no more reports.
  bool unsupported_ = false;
  // The same for uploads of revoked entries; reports still go out.
  bool revokedUnsupported_ = false;
};

bool temporary(const cloud::HTTPError& refusal) { return refusal.Temporary(); }

// Refuses a source that does not normalise or whose kind differs from the declared one before
// anything is read. The refusal has no cache key, so another monitor that declares the same source
// correctly still gets a real read.
crlReadResult crlRun::readPlatform(std::string_view source, std::string_view kind) {
  base::Result<config::CrlSource> normalised = config::NormalizeCrlSource(source);
  if (!normalised || normalised->kind != kind) {
    crlReadResult refused;
    // The longer message reaches the debug log, while the wrapped error stays recognisable to Is
    // and to FixedMessage.
    refused.err =
        base::Error::Wrapping(crl::ErrSourceRefused.message() +
                                  ": the source is not a URL or absolute path of the declared kind",
                              crl::ErrSourceRefused);
    refused.fixed = true;
    return refused;
  }
  const std::string canonical = normalised->source;
  // The lambda may capture by reference because readWith calls it before returning or not at all.
  return readWith(
      canonical, [&] { return agent_.CRL->ReadPlatform(ctx_, canonical, kind); }, true);
}

// The cache is keyed by the normalised source, but the reader is given the text as stored in the
// configuration.
crlReadResult crlRun::readLocal(std::string_view stored, const config::CrlSource& normalised) {
  return readWith(
      normalised.source, [&] { return agent_.CRL->Read(ctx_, stored, normalised.kind); }, false);
}

// Answers from the cache where it can and otherwise fetches, parses and caches. For a URL both
// assigned and configured locally, the platform read stores "platform|<key>" and the local read
// finds it there, so the server sees one request.
crlReadResult crlRun::readWith(std::string_view source, const Fetch& fetch, bool fixed) {
  const std::string sourceKey = config::CrlSourceKey(source);
  const std::string key = (fixed ? "platform|" : "local|") + sourceKey;
  if (!fixed) {
    // The same source assigned by the platform is read once, unless the platform's source
    // rules refused it: that refusal does not hold for an administrator's own monitor.
    if (auto it = cache_.find("platform|" + sourceKey);
        it != cache_.end() && !(it->second.err && it->second.err->Is(crl::ErrSourceRefused))) {
      // The copy keeps the platform entry's cache key, so report clears the revoked entries on the
      // shared entry. Only `fixed` changes, which lets the local row show the full error text.
      crlReadResult shared = it->second;
      shared.fixed = false;
      return shared;
    }
  }
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;

  crlReadResult result;
  result.fixed = fixed;
  result.cacheKey = key;
  base::Result<std::string> data = fetch();
  if (!data) {
    // Kept apart from the error because scanCrlMonitors skips a missing file for a monitor that
    // names no computer.
    result.missing = data.error().Is(platform::kErrNotExist);
    result.err = data.error();
  } else if (base::Result<crl::ParsedCRL> parsed = crl::Parse(std::move(*data)); !parsed) {
    // Stands in for the parser's own error, which is not kept.
    result.err = crl::ErrNotParseable;
  } else {
    result.facts = parsed->facts;
    // A short CRL is kept for the inline report. A longer one is kept only if it has revoked
    // entries to upload; with none, the facts are enough.
    if (parsed->der->size() <= crl::kMaxInlineCRLBytes) {
      result.der = std::move(parsed->der);
    } else if (parsed->facts.revoked_count > 0) {
      result.revokedDER = std::move(parsed->der);
    }
  }
  // The caller's result keeps its bytes even if the cached copy loses them, so the first report of
  // a source can carry the whole CRL and a later one falls back to the facts.
  crlReadResult cached = result;
  if (cached.der) {
    // Compares with the room left. With 50 KiB left of the 16 MiB, a 90 KiB CRL is cached without
    // its bytes, and a 40 KiB one after it still fits.
    if (cached.der->size() > kMaxCachedCrlBytes - cachedDERBytes_) {
      cached.der.reset();
    } else {
      cachedDERBytes_ += cached.der->size();
    }
  }
  // Failures are cached as well, so a broken source is not fetched again under the same key in
  // this pass.
  cache_.emplace(key, std::move(cached));
  return result;
}

// Puts the outcome into the observation, logs it and then reports it. The report comes last
// because it takes over `result`. The source it names is the observation's location, which is the
// monitor's own spelling and not the normalised one.
void crlRun::finish(Observation& observation, crlReadResult result) {
  base::log::Logger& log = agent_.Log;
  if (result.err) {
    // Platform-assigned sources show the fixed text and local monitors the real message, cut to
    // the limit. The info line below leaves the error out; its detail goes to the debug log.
    observation.error = result.fixed
                            ? crl::FixedMessage(*result.err)
                            : base::BoundedUTF8(result.err->message(), kObservationErrorBytes);
    log.Info("CRL distribution point read",
             {{"source", observation.location}, {"outcome", "failed"}});
    log.Debug("CRL distribution point read failed",
              {{"source", observation.location}, {"error", *result.err}});
  } else {
    const crl::Facts& facts = *result.facts;
    observation.crl = facts;
    std::vector<base::log::Attr> attrs = {{"source", observation.location},
                                          {"outcome", "success"},
                                          {"issuer", facts.issuer_cn},
                                          {"revoked", facts.revoked_count}};
    // A CRL without a next update is not overdue, so the comparison with the clock is made only
    // when there is one.
    if (!facts.next_update.IsZero()) {
      attrs.emplace_back("next_update", facts.next_update);
      if (facts.next_update < agent_.clock->Now()) attrs.emplace_back("overdue", true);
    }
    log.Log(base::log::Level::kInfo, "CRL distribution point read", std::move(attrs));
  }
  report(observation.location, std::move(result));
}

// Sends one report and settles what a failure means. A 404 ends reporting for the run, another
// lasting refusal such as 422 is logged and dropped, and the rest, such as 503, is queued.
void crlRun::report(const std::string& source, crlReadResult result) {
  // Revoked entries travel at most once per source and pass: later reports of the source find
  // the cache without them. This call keeps its own reference until the upload ends.
  if (!result.cacheKey.empty()) {
    if (auto it = cache_.find(result.cacheKey); it != cache_.end()) it->second.revokedDER.reset();
  }
  // Comes after the cache is cleared. Without a credential nothing is sent or queued, and the row
  // is the only result.
  if (key.empty() || unsupported_) return;

  crl::Report body =
      result.err
          ? crl::NewFailure(source, host_,
                            result.fixed ? crl::FixedMessage(*result.err) : result.err->message())
          : crl::NewSuccess(source, host_, crl::Bytes(result.der), *result.facts);
  base::Result<cloud::CrlReportAck> ack =
      cloud::ReportCrl(agent_.Cloud, ctx_, cfg_.api_base, key, body);
  base::log::Logger& log = agent_.Log;
  if (!ack) {
    // Null when the error is not an HTTP refusal. Both checks below then fall through, and the
    // report is queued.
    const auto* refusal = ack.error().As<cloud::HTTPError>();
    if (refusal != nullptr && refusal->Status == 404) {
      unsupported_ = true;
      log.Info(
          "Corvane does not support CRL distribution point reports yet; results are kept locally "
          "only");
      return;
    }
    if (refusal != nullptr && !temporary(*refusal)) {
      log.Error("CRL distribution point report rejected",
                {{"source", source}, {"status", refusal->Status}});
      return;
    }
    // The outbox never holds the CRL itself: the facts stand in for it.
    if (!body.crl_b64.empty()) {
      body.facts = body.read_facts;
      body.crl_b64.clear();
    }
    // A CRL report describes no certificate chain, so it has no chain evidence.
    (void)agent_.neighbours.reporting->queueReportWithEvidence(
        agent_, kCrlReportRoute, base::json::Marshal(body), std::nullopt);
    log.Info("CRL distribution point report queued for retry", {{"source", source}});
    return;
  }
  log.Debug("CRL distribution point report accepted", {{"source", source},
                                                       {"origin", ack->Origin},
                                                       {"crl_changed", ack->CrlChanged},
                                                       {"revoked_wanted", ack->RevokedWanted}});
  // Entries are uploaded separately only for a successful read whose report carried facts in place
  // of the CRL itself.
  if (!ack->RevokedWanted || result.err || !body.facts) return;
  // Empty on a second report of the same source, for example a local monitor that follows the
  // platform's, since the first report took the entries out of the cache.
  if (result.revokedDER) {
    crl::DER der = std::move(result.revokedDER);
    uploadRevoked(source, der, *result.facts);
  } else {
    log.Debug("CRL revoked entries requested but already handled for this source this scan",
              {{"source", source}});
  }
}

// Sends the revoked entries one chunk at a time, each with the CRL's hash and the full total. At
// 5000 entries a chunk, 40,000 entries need at least eight uploads. An upload that stops early is
// not queued or resumed: a later pass begins again at chunk 1 if the platform still asks.
void crlRun::uploadRevoked(const std::string& source, const crl::DER& der,
                           const crl::Facts& facts) {
  if (revokedUnsupported_) return;
  base::log::Logger& log = agent_.Log;
  base::Result<crl::RevokedEntries> cursor = crl::Revoked(der);
  if (!cursor) {
    log.Error("CRL revoked entries could not be read for upload",
              {{"source", source}, {"error", cursor.error()}});
    return;
  }
  for (int64_t chunk = 1;; ++chunk) {
    // Checked before each chunk, so an ending pass does not start another upload.
    if (ctx_.Done()) return;
    base::Result<crl::RevokedChunk> next = cursor->Next(kCrlChunkEntries, kCrlChunkBytes);
    if (!next) {
      log.Error("CRL revoked entries could not be read for upload",
                {{"source", source}, {"error", next.error()}});
      return;
    }
    const crl::RevokedUpload upload{.source = source,
                                    .crl_sha256 = facts.sha256,
                                    .total = cursor->Total(),
                                    .final = next->done,
                                    .entries = std::move(next->entries)};
    base::Result<cloud::CrlRevokedAck> ack =
        cloud::ReportCrlRevoked(agent_.Cloud, ctx_, cfg_.api_base, key, upload);
    if (!ack) {
      // A pass that is ending (scan deadline, service stop) leaves the upload to the next scan
      // without calling it a failure.
      if (ctx_.Done()) return;
      const auto* refusal = ack.error().As<cloud::HTTPError>();
      // The two special statuses are tested before the general refusal, which would otherwise log
      // them as errors.
      if (refusal != nullptr && refusal->Status == 409) {
        log.Info("CRL revoked entries upload stopped: Corvane has a newer CRL for this source",
                 {{"source", source}, {"chunk", chunk}});
      } else if (refusal != nullptr && refusal->Status == 404) {
        revokedUnsupported_ = true;
        log.Info(
            "Corvane does not accept CRL revoked entries yet; only the revoked count is reported");
      } else if (refusal != nullptr && !temporary(*refusal)) {
        log.Error("CRL revoked entries upload rejected",
                  {{"source", source}, {"chunk", chunk}, {"status", refusal->Status}});
      } else {
        log.Info("CRL revoked entries upload failed; it is retried on the next scan",
                 {{"source", source}, {"chunk", chunk}, {"error", ack.error()}});
      }
      return;
    }
    // Only the acknowledgement of the final chunk completes the upload; earlier ones just let the
    // loop go on.
    if (upload.final) {
      log.Info("CRL revoked entries uploaded", {{"source", source},
                                                {"total", upload.total},
                                                {"chunks", chunk},
                                                {"synced", ack->Synced}});
      return;
    }
  }
}

// Ignores surrounding spaces and ASCII case, so " HOST-A " names host-a.
bool sameComputer(std::string_view a, std::string_view b) {
  return base::EqualFoldASCII(base::TrimSpace(a), base::TrimSpace(b));
}

}  // namespace

// Handles the platform's monitors first and the local ones second; readLocal relies on that order
// to reuse platform reads. On cancellation the rows finished so far are returned together with the
// error.
ScanRows Agent::scanCrlMonitors(const base::Context& ctx, std::string_view host,
                                const config::Config& config) {
  ScanRows out;
  if (config.crl_monitors.empty() && config.api_base.empty()) return out;
  crlRun run(*this, ctx, config, host);

  std::vector<cloud::CrlMonitor> assigned;
  // If this step yields no credential, `run.key` stays empty: local monitors are still read and
  // logged, but report sends nothing.
  if (!config.api_base.empty() && !credentialSuspended()) {
    base::Result<base::SecretBuffer> key = Secrets->Get("cloud:" + config.api_base);
    if (key && !key->empty()) {
      run.key = std::move(*key);
      base::Result<std::vector<cloud::CrlMonitor>> listed =
          cloud::CrlMonitors(Cloud, ctx, config.api_base, run.key);
      if (listed) {
        assigned = std::move(*listed);
      } else {
        Log.Error(
            "CRL distribution point assignments could not be fetched; local monitors continue",
            {{"error", listed.error()}});
        // Recorded without returning, so the local monitors below still run and are still reported
        // with the key already in place.
        out.error = base::Fail(listed.error());
      }
    }
  }

  std::set<std::string> paused;
  // Collected from the whole list before any monitor is skipped, so a pause also reaches a local
  // monitor whose platform entry has origin "agent" or names another computer.
  for (const cloud::CrlMonitor& monitor : assigned) {
    if (monitor.IsPaused) paused.insert(config::CrlSourceKey(monitor.Source));
  }

  for (const cloud::CrlMonitor& monitor : assigned) {
    if (base::Status s = ctx.Err(); !s) {
      out.error = std::move(s);
      return out;
    }
    if (monitor.IsPaused) continue;
    if (monitor.Origin == "agent") {
      Log.Info("CRL distribution point read",
               {{"source", monitor.Source},
                {"outcome", "skipped"},
                {"reason", "configured locally on an agent; that agent reports it"}});
      continue;
    }
    const std::string_view named = base::TrimSpace(monitor.AgentComputerName);
    if (!named.empty() && !sameComputer(named, host)) continue;
    crlReadResult result = run.readPlatform(monitor.Source, monitor.SourceKind);
    // A file path assigned to no particular computer may exist on just some machines, so its
    // absence gives no row and no report. If the monitor names this computer, the missing file is
    // a failure.
    if (result.missing && named.empty()) {
      Log.Debug("CRL distribution point skipped: the file is not present on this machine",
                {{"source", monitor.Source}});
      continue;
    }
    Observation observation;
    observation.source = "platform";
    observation.monitor_kind = "crl";
    observation.monitor_id = monitor.ID;
    observation.platform = config.api_base;
    observation.location = monitor.Source;
    observation.notes = monitor.Label;
    observation.observed_at = clock->Now();
    run.finish(observation, std::move(result));
    out.rows.push_back(std::move(observation));
  }

  for (const config::CrlMonitor& monitor : config.crl_monitors) {
    if (!monitor.enabled) continue;
    if (base::Status s = ctx.Err(); !s) {
      out.error = std::move(s);
      return out;
    }
    Observation observation;
    observation.source = "crl";
    observation.monitor_kind = "crl";
    observation.monitor_id = monitor.id;
    observation.location = monitor.source;
    observation.notes = monitor.notes;
    observation.observed_at = clock->Now();
    // A paused local monitor still gets a row, marked as paused, but is neither read nor reported.
    if (paused.contains(config::CrlSourceKey(monitor.source))) {
      observation.paused = true;
      Log.Info("CRL distribution point read",
               {{"source", monitor.source}, {"outcome", "paused on the platform"}});
      out.rows.push_back(std::move(observation));
      continue;
    }
    crlReadResult result;
    if (base::Result<config::CrlSource> normalised = config::NormalizeCrlSource(monitor.source);
        normalised) {
      result = run.readLocal(monitor.source, *normalised);
    } else {
      // This result has no cache key and `fixed` is false, so the row shows the full reason.
      result.err = normalised.error();
    }
    run.finish(observation, std::move(result));
    out.rows.push_back(std::move(observation));
  }
  return out;
}

}  // namespace corvane::agent
