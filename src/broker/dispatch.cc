// The broker's request dispatcher: its own operations (hello, lock, configuration lock,
// permissions), the review of what it forwards, and the forwarding itself.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/json/bind.h"
#include "base/strings.h"
#include "broker/handler.h"
#include "broker/pages.h"
#include "ipc/roles.h"

namespace corvane::broker {
namespace {

namespace json = base::json;

// The operations that are shown in a dialog every time, unless a grant of an approved
// configuration change covers them. The broker's own three among them ask in their handlers.
const std::set<std::string, std::less<>>& AlwaysConfirm() {
  // Handle() forwards an admin command without a dialog if it is neither listed here nor
  // config.apply, so a new command that needs approval has to be added. std::less<> allows lookup
  // by string_view without building a string.
  static const std::set<std::string, std::less<>> names{
      "enroll",           "register",          "unregister",
      "update.install",   "acme.revoke",       "acme.reset-order",
      "dns.resolve",      "secret.set",        "workflow.preflight",
      "workflow.delete",  "permissions.restore", "private-ca.trust",
      "private-ca.untrust", "private-ca.accept-rotation", "assignments.approve",
      "assignments.reject", "config-lock.set",  "config-lock.clear",
      "sealing-key.rotate",
  };
  return names;
}

// How long one forward to the service may take; it outlives the app's request on purpose.
constexpr base::Duration kForwardLimit = std::chrono::seconds(35);
// A config-lock.set payload.
constexpr size_t kMaxLockPayload = 4096;

constexpr std::string_view kLockOnLine =
    "Turn the Configuration lock on: this agent refuses configuration changes proposed by the "
    "Corvane platform (dashboard-assigned workflows) until an administrator turns it off; "
    "renewals, deployments and local changes continue";
constexpr std::string_view kLockOffLine =
    "Turn the Configuration lock off: configuration changes proposed by the Corvane platform "
    "(dashboard-assigned workflows) can be approved and automatically applied on this agent again";
constexpr std::string_view kRestoreLine =
    "Reset permissions on the agent's configuration and secret files to SYSTEM and "
    "Administrators only";

// Decoded strictly from the payload of config-lock.set. A missing reason stays empty, which is
// also the state when there is no payload.
struct lockPayload {
  std::string reason;
  static const json::Table<lockPayload>& JsonTable() {
    static const json::Table<lockPayload> table{json::Optional("reason", &lockPayload::reason)};
    return table;
  }
};

ipc::Response refusal(std::string code, std::string message) {
  return ipc::Response{
      .ok = false, .code = std::move(code), .message = std::move(message), .data = std::nullopt};
}

ipc::Response okWith(json::Value data) {
  return ipc::Response{.ok = true, .code = "", .message = "", .data = std::move(data)};
}

// Blank text and a bare JSON null both count as no payload, so "config-lock.clear" with " null "
// is accepted.
bool payloadPresent(std::string_view payload) {
  const std::string_view p = base::TrimSpace(payload);
  return !p.empty() && p != "null";
}

}  // namespace

// The set is built once, on the first call, from the admin commands. Handle() answers "not-routed"
// for whatever is not in it, which includes the one command erased here.
bool Forwardable(std::string_view command) {
  static const std::set<std::string, std::less<>> names = [] {
    std::vector<std::string> admin = ipc::AdminCommands();
    std::set<std::string, std::less<>> out(admin.begin(), admin.end());
    out.erase("update.enable-auto-install");
    return out;
  }();
  return names.contains(command);
}

// The order of the checks matters. Expiry comes first, so an expired handler stops and refuses
// even hello and lock. The broker's own operations are taken out before Forwardable() is asked,
// and the reviews come last.
ipc::Response Handler::Handle(const base::Context& ctx, ipc::Request request) {
  init();
  if (Expired()) {
    Stop();
    return refusal("unlock-expired", "administrator approval expired; approve the change again");
  }
  const std::string& command = request.command;
  if (command == "broker.lock") {
    Stop();
    return okWith(json::Value::String("locked"));
  }
  if (command == "broker.hello") return hello();
  if (command == "config-lock.set" || command == "config-lock.clear") {
    return configLock(ctx, request);
  }
  if (command == "permissions.check") return permissions(ctx, false);
  if (command == "permissions.restore") return permissions(ctx, true);
  if (!Forwardable(command)) {
    return refusal("not-routed", "the administrator broker does not handle this command");
  }
  // Reached only by commands that can be forwarded. A hello or an unknown command has returned by
  // now and does not call touch().
  touch();
  if (command == "config.apply") return reviewConfig(ctx, request);
  if (AlwaysConfirm().contains(command)) return reviewCommand(ctx, request);
  return forward(ctx, command, request.payload, "", {});
}

ipc::Response Handler::hello() {
  base::Time last_active, started;
  const base::Time t = now();
  {
    // Both times are copied under one lock, which is released before the answer is built.
    std::lock_guard lock(mu_);
    last_active = last_active_;
    started = started_;
  }
  // What remains of the idle limit: if IdleLimit were 900 seconds and the last activity 840
  // seconds ago, this would be 60. The expires_at value below is counted from the start instead,
  // so activity doesn't move it.
  const base::Duration left = IdleLimit - t.Sub(last_active);
  json::Object data;
  data.Set("version", json::Value::Int(1));
  data.Set("parent_pid", json::Value::Uint(ParentPID));
  data.Set("idle_seconds",
           json::Value::Int(left.Seconds()));
  data.Set("expires_at", json::Value::String(started.Add(HardLimit).Format()));
  return okWith(json::Value::MakeObject(std::move(data)));
}

// The payload and the reason are checked before the dialog opens, so nobody is asked to approve a
// request that would then be refused as invalid.
ipc::Response Handler::configLock(const base::Context& ctx, const ipc::Request& request) {
  init();
  const bool set = request.command == "config-lock.set";
  const std::string_view payload = request.payload.view();
  lockPayload p;
  if (payloadPresent(payload)) {
    if (!set) return refusal("invalid", "config-lock.clear takes no payload");
    if (base::Status s = json::Strict(payload, p, kMaxLockPayload); !s) {
      return refusal("invalid", s.error().message());
    }
  }
  // Trimmed once, up front, so that the reason being validated, the one shown in the dialog and
  // the one passed to ConfigLock are the same text. A reason of blanks only becomes empty and adds
  // no line to the dialog.
  const std::string reason(base::TrimSpace(p.reason));
  if (base::Status s = configlock::ValidReason(reason); !s) {
    return refusal("invalid", s.error().message());
  }
  std::vector<std::string> items{std::string(set ? kLockOnLine : kLockOffLine)};
  if (set && !reason.empty()) items.push_back("Reason shown with the lock: " + reason);
  if (!confirm(ctx, items)) return declined(ctx);
  touch();
  if (!ConfigLock) return refusal("unsupported", "the configuration lock is unavailable");
  base::Result<configlock::State> state = ConfigLock(set, reason);
  if (!state) return refusal("config-lock", state.error().message());
  return okWith(json::ToValue(*state));
}

// A check runs without a dialog; only a restore has to be confirmed. Both go through the same
// callback, which is told which of the two is wanted.
ipc::Response Handler::permissions(const base::Context& ctx, bool restore) {
  if (restore) {
    if (!confirm(ctx, {std::string(kRestoreLine)})) return declined(ctx);
    touch();
  }
  if (!Permissions) return refusal("unsupported", "permission checks are unavailable");
  base::Result<json::Value> report = Permissions(restore);
  if (!report) return refusal("permissions", report.error().message());
  return okWith(std::move(*report));
}

ipc::Response Handler::declined(const base::Context& ctx) {
  init();
  // A finished context means that time ran out, not that somebody said no. This returns before the
  // counter, so a timeout doesn't bring the handler closer to stopping.
  if (ctx.Done()) {
    return refusal("approval-timeout",
                  "the approval dialog was open too long; make the change again to approve it");
  }
  bool stop = false;
  {
    std::lock_guard lock(mu_);
    // The counter is raised first and then compared: going from 1 to 2 continues, going from 2 to
    // 3 stops the handler. The third refusal still gets the ordinary "declined" answer.
    stop = ++declines_ >= 3;
  }
  if (stop) Stop();
  return refusal("declined", "the change was not approved");
}

ipc::Response Handler::reviewCommand(const base::Context& ctx, const ipc::Request& request) {
  // A covered command is sent without being described, so no configuration is read for it.
  // forward() receives the key in order to spend it.
  if (std::string grant = commandGrant(request); !grant.empty()) {
    return forward(ctx, request.command, request.payload, grant, {});
  }
  Impact impact = commandImpact(ctx, request);
  if (impact.refusal) return std::move(*impact.refusal);
  if (auto refusal = reviewRefusal(impact.lines)) return std::move(*refusal);
  if (!confirm(ctx, impact.lines)) return declined(ctx);
  // If commandImpact() supplied a payload of its own, that one is sent after the approval and the
  // request's payload is not.
  if (impact.pinned) {
    return forward(ctx, request.command, base::SecretBuffer::Take(*impact.pinned), "", {});
  }
  return forward(ctx, request.command, request.payload, "", {});
}

ipc::Response Handler::forward(const base::Context& ctx, std::string_view command,
                               const base::SecretBuffer& payload, const std::string& grant,
                               const std::vector<FollowUp>& follow_ups) {
  // The app may hang up or its request time out once it has its approval; the change it approved
  // still reaches the service, as long as this process runs.
  auto [limited, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kForwardLimit);
  // A handler without a Forward takes the same path as a failed call and answers "unavailable".
  base::Result<ipc::Response> answer =
      Forward ? Forward->Call(limited, command, payload) : base::Fail("no way to the service");
  cancel();
  if (!answer) return refusal("unavailable", answer.error().message());
  touch();
  // Grants change only when the service reports success. After a failed call or a refusal by the
  // service, a used grant remains for another try, and the follow-ups of the rejected change are
  // never granted.
  if (answer->ok) {
    std::lock_guard lock(mu_);
    if (!grant.empty()) grants_.erase(grant);
    for (const FollowUp& f : follow_ups) grants_.insert(f.keys.begin(), f.keys.end());
  }
  // Once the service has accepted the update the handler stops, outside the lock taken above, and
  // the answer is still returned to the app.
  if (answer->ok && command == "update.install") Stop();
  return std::move(*answer);
}

}  // namespace corvane::broker
