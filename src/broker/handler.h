// The broker's request handler record: the way to the service (Forwarder), the approval dialog
// (Confirmer), the hooks of the broker process, the idle and hard life-time limits, the dialog
// sequence that only one request at a time may show, and the descriptions of the always-confirmed
// operations read from the service's current facts.
//
// Threading: requests reach one Handler from many threads of the pipe server at once. `mu_` guards
// the times and counters and is held only for short sections, never across a dialog or a call to
// the service; `confirm_mu_` is held for the whole of one dialog sequence. Initialisation and
// stopping happen once, from whichever thread comes first. The public fields are set by the
// broker process before the first request and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "config/config.h"
#include "configlock/configlock.h"
#include "ipc/message.h"

namespace corvane::broker {

// The service as the broker reaches it. A transport failure is the error; a refused command is an
// answer with ok false. An empty payload sends none. Called from many threads at once.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual base::Result<ipc::Response> Call(const base::Context& ctx, std::string_view command,
                                           const base::SecretBuffer& payload) = 0;
};

// Shows one dialog page and blocks the calling thread until it is answered; true only for Yes.
class Confirmer {
 public:
  virtual ~Confirmer() = default;
  virtual bool Confirm(std::string_view title, std::string_view text) = 0;
};

// What an always-confirmed operation will do: the dialog lines, or a refusal answered without a
// dialog; and the payload to forward in place of the caller's when the target could change
// between the review and the execution.
struct Impact {
  std::vector<std::string> lines;
  std::optional<std::string> pinned;
  std::optional<ipc::Response> refusal;
};

// The service's configuration for a review, or the refusal answered when it cannot be read.
struct ConfigRead {
  config::Config config;
  std::optional<ipc::Response> refusal;
};

// A one-time permission that an approved configuration change gives to one command completing it:
// the grant keys it adds once the change has reached the service, and the dialog wording.
struct FollowUp {
  std::vector<std::string> keys;
  std::string text;
};

// A proposed configuration against the service's, both normalised, with the review lines.
struct ConfigReview {
  config::Config current;
  config::Config proposed;
  std::vector<std::string> items;
};

inline constexpr base::Duration kDefaultIdleLimit = std::chrono::seconds(900);
inline constexpr base::Duration kDefaultHardLimit = std::chrono::hours(8);
// The limit of each read from the service, within the request's own.
inline constexpr base::Duration kServiceReadLimit = std::chrono::seconds(35);

class Handler {
 public:
  std::shared_ptr<Forwarder> Forward;
  // Absent: nothing can be approved.
  std::shared_ptr<Confirmer> Confirm;
  // The data directory's permission report, restoring first with the flag. May be absent.
  std::function<base::Result<base::json::Value>(bool restore)> Permissions;
  // Absent: the system clock. Must outlive the handler.
  base::Clock* Now = nullptr;
  // Zero or negative: kDefaultIdleLimit and kDefaultHardLimit.
  base::Duration IdleLimit{};
  base::Duration HardLimit{};
  uint32_t ParentPID = 0;
  // Sets (with the reason) or clears the configuration lock and reports its state. May be absent.
  std::function<base::Result<configlock::State>(bool set, std::string_view reason)> ConfigLock;

  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Answers one request of the app: the broker's own operations here, the administrator
  // operations after their review and approval at the service. Every outcome is an answer.
  ipc::Response Handle(const base::Context& ctx, ipc::Request request);

  // Fills the defaults and starts the clocks on first use; every operation below runs it first.
  void init();
  // Records activity now.
  void touch();
  // Idle past IdleLimit with no dialog sequence open, or past HardLimit since the first use.
  bool Expired();
  // Closes the stop signal; later calls do nothing.
  void Stop();
  // The stop signal: a context that ends when Stop is first called.
  base::Context Done();

  // Shows the review as dialog pages, one sequence at a time across all requests; true when
  // every page was approved. False without a dialog when there is no Confirmer or the review
  // cannot be shown whole, and false for the pages not yet shown once `ctx` has ended.
  bool confirm(const base::Context& ctx, const std::vector<std::string>& items);

  // The service's configuration (config.get, limited to kServiceReadLimit), normalised by
  // validateConfig, or the "unavailable" refusal.
  ConfigRead currentConfig(const base::Context& ctx);

  // Decodes, validates and reviews a proposed configuration against the service's; the refusal
  // to answer with, or nothing with `review` filled.
  std::optional<ipc::Response> configImpact(const base::Context& ctx, std::string_view payload,
                                            ConfigReview& review);
  // The grant key that lets `review` through without a dialog: its only change enables one
  // certificate whose enabling was granted. Empty when none applies.
  std::string enableGrant(const ConfigReview& review);
  // The grant key of a secret.set that completes an approved change; empty when none is held.
  std::string commandGrant(const ipc::Request& request);
  bool hasGrant(std::string_view key);
  // config-lock.set and config-lock.clear.
  ipc::Response configLock(const base::Context& ctx, const ipc::Request& request);
  // The answer to a dialog that was not approved; counts the decline unless `ctx` had ended.
  ipc::Response declined(const base::Context& ctx);

  // What `request` (an always-confirmed operation the broker forwards) will do.
  Impact commandImpact(const base::Context& ctx, const ipc::Request& request);
  Impact describeAssignment(const base::Context& ctx, const ipc::Request& request);
  Impact describeTrustAnchor(const base::Context& ctx, const ipc::Request& request);
  Impact describeConfiguredCommand(const base::Context& ctx, const ipc::Request& request);

 private:
  base::Time now() const { return clock_->Now(); }
  ipc::Response hello();
  ipc::Response permissions(const base::Context& ctx, bool restore);
  ipc::Response reviewConfig(const base::Context& ctx, const ipc::Request& request);
  ipc::Response reviewCommand(const base::Context& ctx, const ipc::Request& request);
  // Sends the command to the service, consuming `grant` and adding the keys of `follow_ups` when
  // the service accepts it.
  ipc::Response forward(const base::Context& ctx, std::string_view command,
                        const base::SecretBuffer& payload, const std::string& grant,
                        const std::vector<FollowUp>& follow_ups);
  // One read from the service under its own kServiceReadLimit.
  base::Result<ipc::Response> read(const base::Context& ctx, std::string_view command,
                                   std::string payload);

  std::once_flag once_;
  base::Clock* clock_ = nullptr;  // set by init
  std::mutex mu_;
  base::Time started_;                 // guarded by mu_
  base::Time last_active_;             // guarded by mu_
  int64_t declines_ = 0;               // guarded by mu_; dialogs answered No
  int confirming_ = 0;                 // guarded by mu_
  std::optional<base::Context> stop_;  // set by init
  base::CancelFunc stop_cancel_;       // set by init; run once, under stop_once_
  std::once_flag stop_once_;
  std::mutex confirm_mu_;
  // Grant keys of approved changes whose follow-up commands need no second dialog; guarded by
  // mu_.
  std::set<std::string, std::less<>> grants_;
};

// Whether the broker forwards `command` to the service: every administrator operation of the
// channel but update.enable-auto-install.
bool Forwardable(std::string_view command);

// The follow-up grants of an approved review, in the order of the proposed document: new DNS
// delegations, new or changed EAB key IDs, new workflow secrets, output passwords of new or changed
// installation plans, certificates that are new or enabled again.
std::vector<FollowUp> followUps(const ConfigReview& review);
// The dialog lines that announce the follow-ups ("Then, without asking again: ..."); none for none.
std::vector<std::string> followUpItems(const std::vector<FollowUp>& follow_ups);

// Checks and normalises a configuration as the service would: the document's own rules, then
// every workflow against the default action registry without resolving variables.
base::Status validateConfig(config::Config& config);

// The consequences of deleting `certificate`'s whole lifecycle from `config`: the certificate,
// its job and history clean-up, and the plan, workflow, account and DNS delegations that no
// other certificate of the configuration uses any more.
std::vector<std::string> certificateDeletionImpact(const config::Certificate& certificate,
                                                   const config::Config& config);

// The one line of an operation described from its payload alone.
std::string describeCommand(const ipc::Request& request);

// The four lines of a DNS delegation credential check.
std::vector<std::string> describeDNSResolve(const ipc::Request& request);

}  // namespace corvane::broker
