// Start-up: Open builds the Agent from its data directory.
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "agent/assignments/assignments_seam.h"
#include "agent/connection/platform_reporting.h"
#include "agent/core/agent.h"
#include "agent/core/bounded_text.h"
#include "agent/core/budgets.h"
#include "agent/core/connection.h"
#include "agent/core/discovery_history.h"
#include "agent/core/engine_issuance.h"
#include "agent/core/workflow_engine.h"
#include "agent/delivery/delivery_pass.h"
#include "agent/delivery/local_deployment.h"
#include "agent/provisioning/provisioning.h"
#include "agent/scans/managed_endpoints.h"
#include "agent/service/default_steps.h"
#include "agent/service/wiring.h"
#include "agent/updates/updates.h"
#include "base/format.h"
#include "config/identifiers.h"
#include "config/load.h"
#include "config/validate.h"
#include "crl/reader.h"
#include "platform/host_path.h"
#include "schedule/window.h"
#include "updater/version.h"

namespace corvane::agent {
namespace {

// Where the first local scan and endpoint checks fall after a start without a schedule.
constexpr base::Duration kFirstScanEarliest = std::chrono::seconds(15);
// With the 15 seconds above, a start at 12:00:00 puts the first scan between 12:00:15 and
// 12:01:00.
constexpr base::Duration kFirstScanLatest = std::chrono::seconds(60);
// When the first update check falls after a start without one.
constexpr base::Duration kFirstUpdateCheck = std::chrono::seconds(120);
// The placeholder takes the revision the document had before the upgrade: revision 7 is kept in
// config-before-v2-migration-7.json.
constexpr std::string_view kMigrationBackup = "config-before-v2-migration-{}.json";
constexpr std::string_view kWorkflowBackup = "config-before-store-cleanup-{}.json";

// Builds the one text that loadConfig logs as a warning and build later records as an event.
std::string assignmentNotice(std::string_view reason) {
  return "Automatic application of dashboard-assigned workflows was turned off: " +
         std::string(reason) + "; an administrator must confirm the policy again";
}

}  // namespace

// Takes the directory's lock before build reads or writes the configuration and state, so a second
// service stops here without changing them. The caller owns the returned Agent; on failure the
// lock is released again and only the error comes back.
base::Result<std::unique_ptr<Agent>> Open(std::string_view dir, std::string version,
                                          base::log::Logger log, OpenOptions options) {
  std::unique_ptr<Agent> agent(new Agent());
  agent->Log = std::move(log);
  agent->Version = std::move(version);
  // The Agent keeps a plain pointer, so a clock passed in the options must outlive it. It has to
  // be set before build, which hands it to the updates and the journal.
  agent->clock = options.clock != nullptr ? options.clock : &base::SystemClock();
  agent->stateWrite = std::move(options.stateWrite);
  agent->configWrite = std::move(options.configWrite);

  // A failure here needs no explicit Close: the destructor runs it, and Close copes with Files
  // still being empty.
  base::Result<std::unique_ptr<safeio::Store>> files = safeio::OpenState(dir);
  if (!files) return base::Fail(files.error());
  agent->Files = std::move(*files);

  base::Result<platform::File> lease = agent->Files->Lock();
  // Whatever made the lock fail, the caller gets the same text, that another service owns the
  // directory.
  if (!lease) {
    agent->Close();
    return base::Fail(std::string(kErrOwnedText));
  }
  // Held for as long as the Agent is open; Close gives it up.
  agent->lease.emplace(std::move(*lease));

  // build can stop halfway with files open and the lock held, so both are released before the
  // error is returned.
  if (base::Status s = agent->build(options); !s) {
    agent->Close();
    return base::Fail(s.error());
  }
  return agent;
}

// Wires the Agent first, then loads from disk, then fills in what a first start lacks. The order
// matters: loading calls the neighbours, and repairing the state needs the configuration. The
// first error ends the start, and Open then closes the Agent.
base::Status Agent::build(OpenOptions& options) {
  Secrets.emplace(options.machine ? secrets::Store::New(*Files, *options.machine)
                                  : secrets::Store::New(*Files));
  Cloud = cloud::New(Version);
  // These callbacks, like the ones further down, capture this. They stay valid because the Agent
  // lives on the heap and is handed on by pointer, not moved.
  Cloud.observer = {
      .answered = [this](std::string_view route, int status) { platformAnswered(route, status); },
      .beforeRequest = [this] { platformRequesting(); },
  };
  base::Result<std::unique_ptr<crl::Reader>> reader = crl::NewReader("CorvaneAgent/" + Version);
  if (!reader) return base::Fail(reader.error());
  CRL = std::move(*reader);
  neighbours = std::move(options.neighbours);
  // A neighbour supplied in the options is kept and only empty slots get the service's own, which
  // is how a test replaces a single one.
  if (!neighbours.issuance) neighbours.issuance = NewEngineIssuance();
  if (!neighbours.deployment) neighbours.deployment = NewLocalDeployment();
  if (!neighbours.workflows) neighbours.workflows = NewEngineWorkflows();
  if (!neighbours.delivery) neighbours.delivery = NewDelivery();
  if (!neighbours.provisioning) neighbours.provisioning = newProvisioning();
  if (!neighbours.assignments) neighbours.assignments = newAssignments();
  if (!neighbours.reporting) neighbours.reporting = newPlatformReporting();
  if (!neighbours.updates) neighbours.updates = newUpdates(Version, *Files, *clock);
  steps = defaultWorkSteps();
  privateCA.applyConfigLocked = [this](config::Config next) {
    return applyConfigLocked(std::move(next));
  };
  platformAccounts.applyConfigLocked = [this](config::Config next) {
    return applyConfigLocked(std::move(next));
  };
  dashboardAssignments.applyConfigLocked = [this](config::Config next) {
    return applyConfigLocked(std::move(next));
  };
  dashboardAssignments.validateWorkflows = [this](const config::Config& candidate) {
    return validateWorkflows(candidate);
  };
  // Looks the deployment up at the time of the call, so it reaches whichever one neighbours holds
  // then.
  cleanupWindowsStore = [this](const base::Context& ctx, std::string_view store,
                               std::string_view current, std::string_view previous) {
    return neighbours.deployment->CleanupWindowsStore(ctx, store, current, previous);
  };
  // Has to come after all the wiring above and before the first use of it. The error joins the
  // names of everything missing, so one failed start shows the whole list.
  if (std::vector<std::string_view> missing = missingWires(*this); !missing.empty()) {
    return base::Fail(fmt::format("the service is built without {}", fmt::join(missing, ", ")));
  }
  // On a first start loadConfig writes cfg as it stands, so the defaults must be in place before
  // it runs.
  cfg = config::Default();
  base::Result<std::string> host = options.host_name ? options.host_name() : platform::HostName();
  if (host) {
    hostName = std::move(*host);
  } else {
    // hostName only seeds the spread of the first scans here, so a host without a readable name
    // still starts.
    Log.Warn("Host name unavailable; periodic work is spread without it",
             {{"error", host.error()}});
  }

  configLockCache.path = platform::JoinPath(Files->Path(), "config.lock");
  neighbours.deployment->SetStagingDirectory(platform::JoinPath(Files->Path(), "staging"));

  if (base::Status s = Files->OrganizeState(); !s) return s;
  // Leftover installers do not stand in the way of running, so a failure is logged and the start
  // goes on.
  if (base::Status s = neighbours.updates->Cleanup(); !s) {
    Log.Warn("Obsolete update installer cleanup will be retried", {{"error", s.error()}});
  }

  std::string notice;
  // The order is fixed: loadConfig leaves the bytes on disk in lastConfigBytes, which
  // upgradeWorkflows writes as its backup, and repairState checks the loaded state against
  // cfg.api_base.
  if (base::Status s = loadConfig(notice); !s) return s;
  if (base::Status s = upgradeWorkflows(); !s) return s;
  if (base::Status s = loadState(); !s) return s;
  // Filled while the state is repaired and announced further down, once the journal and the caches
  // are set up.
  InventoryCut inventory_cut;
  if (base::Status s = repairState(inventory_cut); !s) return s;

  // Comes after the configuration is loaded because the retention days are taken from it.
  Journal = std::make_unique<safeio::Journal>(Files->Logs(), *clock);
  Journal->Retention(cfg.normal_log_days, cfg.debug_log_days);

  // The engine receives pointers to members of this Agent, so it must not be used after the Agent
  // is gone. It is started before the loop below asks it for certificates.
  if (base::Status s = neighbours.issuance->Start(IssuanceSetup{
          .files = Files.get(),
          .secrets = &*Secrets,
          .cloud = &Cloud,
          .clock = clock,
          .version = Version,
          .delegations = cfg.delegations,
          .log = Log,
      });
      !s) {
    return s;
  }
  // Looks for certificates that were issued but have no reporting run. A certificate in phase
  // "issued" without such a run sets the flag; one still "configured" with empty run ID and
  // generation does not. A failed Load is passed over, and the flag is never cleared here.
  for (const config::Certificate& certificate : cfg.certificates) {
    if (state.reporting_runs.contains(certificate.id)) continue;
    base::Result<IssuanceState> issued = neighbours.issuance->Load(certificate.id);
    if (issued &&
        (!issued->run_id.empty() || !issued->generation.empty() || issued->phase != "configured")) {
      state.legacy_unowned_reporting = true;
    }
  }

  neighbours.provisioning->loadCaches(*this);
  neighbours.assignments->loadCaches(*this);
  neighbours.delivery->loadDeploymentDeferrals(*this);

  // The notice comes from loadConfig but waits until now because loadState replaces the whole
  // state, and an event added earlier would be lost with it.
  if (!notice.empty()) eventForJob("assignment-policy-disabled", "", "", notice);
  // Rows the inventory's bounds left out are announced in the write that stores it bounded.
  recordInventoryCut(*this, inventory_cut);
  neighbours.issuance->SetLogger(Log);
  neighbours.workflows->SetLogger(Log);

  const base::Time now = clock->Now();
  // The host name picks the moment within the window, so both scans below get the same time on one
  // host. If Window yields nothing, the earliest moment is used.
  const auto firstRun = [&] {
    return schedule::Window(hostName, now.Add(kFirstScanEarliest), now.Add(kFirstScanLatest))
        .value_or(now.Add(kFirstScanEarliest));
  };
  // Only an unset time is filled in; a time stored by an earlier run is kept even if it has
  // passed.
  if (state.next_scan.IsZero()) state.next_scan = firstRun();
  if (state.next_managed_scan.IsZero()) state.next_managed_scan = firstRun();
  return base::Ok();
}

// Leaves cfg and lastConfigBytes matching config.json, whether it was missing, read as is or
// rewritten. notice is filled only when the decoder dropped the consent to automatic application.
base::Status Agent::loadConfig(std::string& notice) {
  base::Result<std::string> read = Files->Read(kConfigFile, config::kMaxConfigBytes);
  if (!read) {
    // Only a missing file counts as a first start. Any other read error stops the start, so the
    // defaults cannot overwrite a configuration that exists but could not be read.
    if (!read.error().Is(safeio::kErrNotExist)) return base::Fail(read.error());
    lastConfigBytes = config::EncodeIndented(cfg);
    return saveConfig(cfg);
  }
  config::LoadResult loaded;
  base::Result<config::Config> decoded = config::DecodePersisted(*read, loaded);
  if (!decoded) return base::Fail(decoded.error());
  cfg = std::move(*decoded);

  bool reread = false;
  if (!loaded.AutoApplyDisabled.empty()) {
    notice = assignmentNotice(loaded.AutoApplyDisabled);
    Log.Warn(notice);
    // When the document was migrated too, the branch below does the saving, so both changes share
    // one revision and one write.
    if (!loaded.Migrated) {
      cfg.revision++;
      if (base::Status s = saveConfig(cfg); !s) return s;
      reread = true;
    }
  }
  if (loaded.Migrated) {
    // The old revision names the backup: with 7 on disk, before is 7 and the configuration is
    // saved as revision 8.
    const uint64_t before = cfg.revision++;
    const std::string backup = fmt::format(fmt::runtime(kMigrationBackup), before);
    // The backup holds the bytes exactly as read and is written before config.json is replaced, so
    // the old document exists at every moment.
    if (base::Status s = Files->Write(backup, *read); !s) return s;
    if (base::Status s = saveConfig(cfg); !s) return dropBackup(backup, *read, s);
    Log.Warn(
        "Internal TLS Probe - Cloud was disabled during configuration security migration; an "
        "administrator must explicitly enable it again");
    reread = true;
  }
  if (reread) {
    // After a save the bytes read earlier are out of date. upgradeWorkflows backs up
    // lastConfigBytes and dropBackup compares it with the disk, so it must be the text now stored.
    base::Result<std::string> again = Files->Read(kConfigFile, config::kMaxConfigBytes);
    if (!again) return base::Fail(again.error());
    lastConfigBytes = std::move(*again);
  } else {
    lastConfigBytes = std::move(*read);
  }
  return base::Ok();
}

// Raises the revision once however many workflows change, and writes nothing when none does.
base::Status Agent::upgradeWorkflows() {
  bool changed = false;
  for (config::Workflow& workflow : cfg.workflows) {
    // Upgrade stands first so that it runs for each workflow; with the operands swapped, the first
    // change would short-circuit the rest.
    changed = neighbours.workflows->Upgrade(workflow) || changed;
  }
  if (!changed) return base::Ok();
  const uint64_t before = cfg.revision++;
  // Both checks run before anything is written, so an upgrade that gives an invalid workflow
  // leaves the directory untouched.
  if (base::Status s = config::Validate(cfg); !s) return s;
  for (const config::Workflow& workflow : cfg.workflows) {
    if (base::Status s = neighbours.workflows->Validate(workflow); !s) {
      return base::Fail(s.error().Wrap(fmt::format("workflow {}", base::Quote(workflow.id))));
    }
  }
  const std::string backup = fmt::format(fmt::runtime(kWorkflowBackup), before);
  // After a migration in the same start this is the migrated text: revision 7 becomes 8 there, so
  // the backup here is named after 8 and the upgraded configuration is 9.
  if (base::Status s = Files->Write(backup, lastConfigBytes); !s) return s;
  if (base::Status s = saveConfig(cfg); !s) return dropBackup(backup, lastConfigBytes, s);
  return base::Ok();
}

// Returns the failure it was given, so a caller can clean up and return in one statement.
base::Status Agent::dropBackup(const std::string& backup, std::string_view original,
                               base::Status failure) {
  // A start-up that fails leaves the directory as it found it; the backup goes only when the
  // configuration it protects is certainly still on disk.
  base::Result<std::string> disk = Files->Read(kConfigFile, config::kMaxConfigBytes);
  // If the file cannot be read or differs in any byte, the backup stays. A failed removal is
  // ignored so that it does not hide the error that stopped the start.
  if (disk && *disk == original) (void)Files->Remove(backup);
  return failure;
}

base::Status Agent::loadState() {
  base::Result<std::string> read = Files->Read(kStateFile, kMaxStateBytes);
  if (!read) {
    // Without a state file the Agent starts empty and hasState stays unset.
    if (read.error().Is(safeio::kErrNotExist)) return base::Ok();
    return base::Fail(read.error());
  }
  base::Result<State> decoded = DecodeState(*read);
  if (!decoded) return base::Fail(decoded.error());
  state = std::move(*decoded);
  // The text is moved away here, so decoding it has to come first.
  persistence.document = json::SplicedText(std::move(*read));
  persistence.hasState = true;
  return base::Ok();
}

namespace {

// Earlier versions stored a certificate's last workflow run under the issuance run ID; every
// reader looks under the certificate's ID. The reporting run of a certificate names the run ID
// of its last issuance, so such a run moves to the certificate's ID. A run already kept there is
// the newer one and stays; the older one is dropped.
void keyWorkflowRunsByCertificate(State& state) {
  // Walks reporting_runs and changes only workflow_runs, so the erase below does not disturb the
  // loop.
  for (const auto& [certificate_id, reporting] : state.reporting_runs) {
    if (reporting.run_id.empty() || reporting.run_id == certificate_id) continue;
    auto old = state.workflow_runs.find(reporting.run_id);
    if (old == state.workflow_runs.end()) continue;
    // The run is taken out before the erase, which invalidates old.
    workflow::Result run = std::move(old->second);
    state.workflow_runs.erase(old);
    state.workflow_runs.try_emplace(certificate_id, std::move(run));
  }
}

}  // namespace

// Brings the loaded state into the form the running service expects, in memory only; the disk
// changes with a later write. The counts of what the inventory lost go to the caller through
// inventory_cut.
base::Status Agent::repairState(InventoryCut& inventory_cut) {
  // A job interrupted by a stop runs again.
  for (Job& job : state.jobs) {
    if (job.phase == kJobRunning) job.phase = std::string(kJobQueued);
  }
  for (auto& [id, run] : state.workflow_runs) neighbours.workflows->RedactProcessOutputs(run);
  keyWorkflowRunsByCertificate(state);
  state.managed_endpoints =
      boundedManagedEndpoints(std::move(state.managed_endpoints), clock->Now());

  // Credential changes left pending must agree with the configured api_base. A removal that does
  // not list that base, for example, stops the start.
  if (base::Status s = validateIntents(state, cfg.api_base, true); !s) return s;
  bindLegacyReportingState(state);

  // The bounds every write applies, so that memory holds what the next write keeps. The
  // reporting state as found is what the reporting budgets start from.
  if (!boundedReportingRuns(state.reporting_runs)) {
    return base::Fail("persisted reporting run state exceeds size limit");
  }
  state.workflow_runs = boundedWorkflowRunsKeeping(state.workflow_runs, "");
  // Both sizes are measured before trimming. The larger of size and budget is the limit below, so
  // stored reporting data that already exceeds the budget is judged by its own size and not by the
  // smaller budget.
  persistence.reportingBytes = reportingStateEncodedBytes(state.outbox, state.deliveries);
  persistence.reportingPayloadBytes = reportingPayloadBytes(state.outbox, state.deliveries);
  base::Result<ReportingState> reporting = persistentReportingState(
      state.outbox, state.deliveries, std::max(kReportingBytesBudget, persistence.reportingBytes),
      std::max(kReportingPayloadBudget, persistence.reportingPayloadBytes));
  if (!reporting) return base::Fail(reporting.error());
  state.outbox = std::move(reporting->outbox);
  state.deliveries = std::move(reporting->deliveries);
  if (base::Status s = neighbours.reporting->loadIgnoredPolicy(*this); !s) return s;
  // Newest first, 3000 rows at most, within its byte budget, as every scan leaves it.
  state.inventory = mergeInventory({}, state.inventory, cfg.api_base, &inventory_cut);
  state.jobs = boundedJobs(state.jobs);
  state.events = boundedEvents(state.events);
  state.renewal_checks = boundedRenewalChecks(state.renewal_checks);

  // The update status of the running version.
  UpdateStatus& u = state.update;
  u.current_version = Version;
  u.checking = false;
  // An install was recorded before this start; comparing its version with the running one shows
  // whether it took effect. Running 1.4.0 with 1.5.0 recorded means it did not. A version that
  // cannot be compared, such as "1.5", is treated the same way.
  if (!u.install_version.empty()) {
    base::Result<bool> newer = updater::IsNewer(u.install_version, Version);
    if (!newer || *newer) {
      // Without a start time the installer was never launched, so there is no failure to report.
      if (!u.install_started.IsZero()) {
        u.update_available = true;
        if (u.latest_version.empty()) u.latest_version = u.install_version;
        u.error = "The previous update did not install; review " +
                  Files->FilePath("update-install.log") + " and retry";
      }
    } else {
      u.update_available = false;
      u.error.clear();
      u.latest_version = Version;
    }
  }
  // Cleared whatever the outcome, since the attempt has been judged and a new install starts from
  // a blank record.
  u.install_started = base::Time();
  u.install_version.clear();
  u.installer_pid = 0;
  if (u.next_check.IsZero()) u.next_check = clock->Now().Add(kFirstUpdateCheck);
  return base::Ok();
}

// Gives up the lock last, when the journal and the files are closed, so the next service does not
// find this one still using them. It runs again from the destructor after an explicit call, so
// each step must bear repeating.
void Agent::Close() {
  Journal.reset();
  if (Files) (void)Files->Close();
  lease.reset();
}

Agent::~Agent() { Close(); }

}  // namespace corvane::agent
