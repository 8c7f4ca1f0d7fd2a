/*
 * Keeps the broker's life-time, its stop signal and the dialog sequence, and reads the service's
 * configuration for reviews. The first init fixes the clock and the limits; methods that need them
 * call it before they take mu_, which init locks itself. While confirm shows pages, confirming_ is
 * above zero and Expired ignores the idle limit. currentConfig fetches the document through read
 * and has validateConfig normalise it.
 */
#include "broker/handler.h"

#include "base/json/bind.h"
#include "broker/pages.h"
#include "config/validate.h"
#include "workflow/engine.h"
#include "workflow/registry.h"

namespace corvane::broker {
namespace {

ipc::Response configUnavailable() {
  return ipc::Response{.ok = false,
                       .code = "unavailable",
                       .message = "current configuration could not be read for review",
                       .data = std::nullopt};
}

}  // namespace

void Handler::init() {
  std::call_once(once_, [this] {
    clock_ = Now != nullptr ? Now : &base::SystemClock();
    if (IdleLimit <= base::Duration{}) IdleLimit = kDefaultIdleLimit;
    if (HardLimit <= base::Duration{}) HardLimit = kDefaultHardLimit;
    auto [stop, cancel] = base::WithCancel(base::Context::Background());
    stop_ = std::move(stop);
    stop_cancel_ = std::move(cancel);
    const base::Time t = now();
    std::lock_guard lock(mu_);
    started_ = t;
    last_active_ = t;
  });
}

void Handler::touch() {
  init();
  const base::Time t = now();
  std::lock_guard lock(mu_);
  last_active_ = t;
}

// With a dialog open for 900 seconds the broker is not idle, but the hard limit still applies. The
// time is read under the lock, so it is not older than a last_active_ stored before.
bool Handler::Expired() {
  init();
  std::lock_guard lock(mu_);
  const base::Time t = now();
  if (confirming_ == 0 && t.Sub(last_active_) >= IdleLimit) return true;
  return t.Sub(started_) >= HardLimit;
}

void Handler::Stop() {
  init();
  std::call_once(stop_once_, [this] { stop_cancel_(); });
}

base::Context Handler::Done() {
  init();
  return *stop_;
}

bool Handler::confirm(const base::Context& ctx, const std::vector<std::string>& items) {
  init();
  if (!Confirm || reviewRefusal(items)) return false;
  std::lock_guard sequence(confirm_mu_);
  // The wait for another request's dialogs can outlast this request, so its context is checked
  // once the turn has come.
  if (ctx.Done()) return false;
  {
    std::lock_guard lock(mu_);
    ++confirming_;
  }
  // The idle limit counts from the end of the dialog, however it ended.
  struct Finish {
    Handler* h;
    ~Finish() {
      const base::Time t = h->now();
      std::lock_guard lock(h->mu_);
      --h->confirming_;
      h->last_active_ = t;
    }
  } finish{this};
  for (const std::string& page : ConfirmationPages(items)) {
    if (ctx.Done()) return false;
    if (!Confirm->Confirm(kDialogTitle, page)) return false;
  }
  return true;
}

base::Result<ipc::Response> Handler::read(const base::Context& ctx, std::string_view command,
                                          std::string payload) {
  auto [limited, cancel] = base::WithTimeout(ctx, kServiceReadLimit);
  base::Result<ipc::Response> answer =
      Forward ? Forward->Call(limited, command, base::SecretBuffer::Take(payload))
              : base::Fail("no way to the service");
  cancel();
  return answer;
}

ConfigRead Handler::currentConfig(const base::Context& ctx) {
  init();
  ConfigRead result;
  base::Result<ipc::Response> answer = read(ctx, "config.get", "");
  // A failed Bind may leave the configuration partly filled, so the refusal is returned in a fresh
  // ConfigRead.
  if (!answer || !answer->ok || !answer->data || !answer->data->is_object() ||
      !base::json::Bind(*answer->data, result.config)) {
    return ConfigRead{.config = {}, .refusal = configUnavailable()};
  }
  // Only for the normalisation: a document the service holds is reviewed whatever the verdict.
  (void)validateConfig(result.config);
  return result;
}

base::Status validateConfig(config::Config& config) {
  // The document's own rules come first; the workflows are checked only once these hold, and the
  // first failure is returned.
  if (base::Status s = config::Validate(config); !s) return s;
  const workflow::Engine engine(workflow::DefaultRegistry());
  for (const config::Workflow& w : config.workflows) {
    if (base::Status s = engine.validate(false, w); !s) return s;
  }
  return base::Ok();
}

}  // namespace corvane::broker
