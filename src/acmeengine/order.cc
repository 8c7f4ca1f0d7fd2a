// The order loop of an ACME issuance and its DNS-01 solving: challenges presented through the
// DNS-01 provider, the engine's propagation pre-check, the CA's validation, clean-up.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "acmeengine/engine.h"
#include "acmeengine/failure.h"
#include "acmeengine/issuance_common.h"
#include "base/scope_guard.h"

namespace corvane::acmeengine {

namespace {

// Statuses after which an order or authorization can no longer become valid. A valid status is not
// among them, so callers test for it separately; resume asks this about both authorizations and
// orders.
bool terminal(std::string_view status) {
  return status == acme::kStatusInvalid || status == acme::kStatusExpired ||
         status == acme::kStatusRevoked || status == acme::kStatusDeactivated;
}

// The order names exactly the certificate's domains, as DNS identifiers.
base::Status checkIdentifiers(const acme::Order& order, const config::Certificate& certificate) {
  // Both sides are compared as sorted copies, so the CA may list the names in another order. The
  // comparison is byte for byte and counts duplicates: {"a", "a"} does not match {"a"}.
  std::vector<std::string> values;
  for (const acme::Identifier& id : order.identifiers) {
    if (id.type != "dns") return base::Fail("unsupported order identifier");
    values.push_back(id.value);
  }
  std::vector<std::string> domains = certificate.domains;
  std::sort(values.begin(), values.end());
  std::sort(domains.begin(), domains.end());
  if (values != domains) return base::Fail("CA order identifiers differ from policy");
  return base::Ok();
}

// The first and longest waits between two reads of an authorization under validation, when the
// CA names no Retry-After.
constexpr base::Duration kFirstAuthorizationPoll{25'000'000};
// Durations count nanoseconds, so the two limits are 25 ms and 3 s.
constexpr base::Duration kLongestAuthorizationPoll{3'000'000'000};

}  // namespace

// Builds the pre-check that solve calls for each challenge. The closure shares ownership of the
// run state, which therefore outlives this call, but it holds the engine as a plain pointer: the
// set must not be used after the engine is gone.
base::Status Engine::setSolver(solverSet& set, const ProgressFunc& progress) {
  struct runState {
    std::mutex mu;
    // Counted under the name solve passes, so "*.example.test" and "example.test" have separate
    // counts. The counts live as long as the closure: a second solve with the same set goes on
    // from them instead of starting at zero.
    std::map<std::string, int, std::less<>> checks;  // guarded by mu
    base::Time start;
  };
  auto run = std::make_shared<runState>();
  run->start = o_.Clock->Now();
  // The first part of the result says whether to stop. {true, Ok} means the record is visible,
  // {true, error} means give up, and {false, error} means wait and ask again.
  set.dns01 = [this, run, progress](const base::Context& ctx, std::string_view domain,
                                    std::string_view /*name*/,
                                    std::string_view value) -> std::pair<bool, base::Status> {
    // Tested before counting, so a cancelled call uses up no attempt.
    if (base::Status s = ctx.Err(); !s) return {true, s};
    int n = 0;
    {
      // The lock covers the counter only; the DNS queries and the progress callback run without
      // it.
      std::lock_guard lock(run->mu);
      n = ++run->checks[std::string(domain)];
    }
    // The check that reaches the limit already returns stop below, so this branch is met when the
    // same domain is asked about again afterwards with the same set.
    if (n > kMaxPropagationChecks) {
      return {true,
              base::Fail(MakePropagationFailure(fmt::format(
                  "DNS propagation did not complete after {} checks", kMaxPropagationChecks)))};
    }
    const base::Duration elapsed = o_.Clock->Now().Sub(run->start);
    // Rounds half up to whole seconds by integer division: 2.6 s becomes 3'100'000'000 /
    // 1'000'000'000 = 3, hence 3 s, while 2.4 s gives 2 s.
    const base::Duration rounded((elapsed.Nanoseconds() + 500'000'000) / 1'000'000'000 *
                                 1'000'000'000);
    sendProgress(progress, kEventPropagationCheck,
                 fmt::format("Checking DNS propagation (attempt {} of {}; elapsed {})", n,
                             kMaxPropagationChecks, rounded.String()));
    const base::log::Logger& log = o_.DNS != nullptr ? o_.DNS->Log : o_.Log;
    log.Info("Checking authoritative DNS propagation",
             {{"domain", domain}, {"attempt", n}, {"max_attempts", kMaxPropagationChecks}});
    base::Status checked = o_.DNS != nullptr ? o_.DNS->CheckPropagation(ctx, domain, value)
                                             : base::Fail("no DNS-01 provider");
    if (!checked) {
      std::string details = safeDNSMessage(checked.error().message());
      log.Debug("DNS propagation check pending", {{"domain", domain}, {"details", details}});
      // A failed check stops the loop only on the last permitted attempt, and then carries the
      // reason of that attempt.
      return {n >= kMaxPropagationChecks, base::Fail(MakePropagationFailure(std::move(details)))};
    }
    sendProgress(progress, kEventPropagated, "DNS challenge is publicly available");
    return {true, base::Ok()};
  };
  return base::Ok();
}

// Works in three stages: collect the challenges, publish all their records, then take the
// challenges one by one through pre-check, answer and polling. The first error ends the run, and
// the guard then cleans up what was published.
base::Status Engine::solve(const base::Context& ctx, acme::Client& client, const solverSet& set,
                           const std::vector<acme::Authorization>& authorizations) {
  if (o_.DNS == nullptr) return base::Fail("no DNS-01 provider");
  const acme::AccountKey* key = client.key();
  if (key == nullptr) return base::Fail(acme::kErrNoAccountKey);
  struct challenge {
    // Points into the caller's vector, which must stay unchanged until solve returns.
    const acme::Authorization* authorization;
    std::string url;
    std::string domain;
    std::string keyAuthorization;
    std::string value;
  };
  std::vector<challenge> challenges;
  for (const acme::Authorization& a : authorizations) {
    // An authorization that is already valid needs no record. When all are valid the later loops
    // have nothing to do and the result is Ok.
    if (a.status == acme::kStatusValid) continue;
    const std::string domain = (a.wildcard ? "*." : "") + a.identifier.value;
    auto it = std::find_if(a.challenges.begin(), a.challenges.end(), [](const acme::Challenge& c) {
      return c.type == acme::kChallengeDNS01;
    });
    // Every challenge is collected before the first record is published, so this failure leaves
    // nothing to clean up.
    if (it == a.challenges.end()) {
      return base::Fail(fmt::format("the CA offered no dns-01 challenge for {}", domain));
    }
    // Token and account key thumbprint joined by a dot. Present and CleanUp receive this text,
    // while the pre-check looks for the value derived from it.
    std::string keyAuthorization = it->token + "." + key->Thumbprint();
    std::string value = dns01::Value(keyAuthorization);
    challenges.push_back({&a, it->url, domain, std::move(keyAuthorization), std::move(value)});
  }

  // Every value published is removed again, whatever the outcome.
  size_t presented = 0;
  auto cleanUp = [&] {
    for (size_t i = 0; i < presented; i++) {
      const challenge& c = challenges[i];
      // A failed removal is only logged: it neither stops the remaining removals nor changes the
      // result of solve.
      if (base::Status s = o_.DNS->CleanUp(ctx, c.domain, "", c.keyAuthorization); !s) {
        o_.Log.Warn("DNS challenge record could not be removed",
                    {{"domain", c.domain}, {"error", safeDNSMessage(s.error().message())}});
      }
    }
  };
  // Declared after the list and the counter it reads, so it is destroyed, and runs, before them on
  // every return.
  base::ScopeGuard guard(cleanUp);

  for (const challenge& c : challenges) {
    if (base::Status s = o_.DNS->Present(ctx, c.domain, "", c.keyAuthorization); !s) {
      return base::Fail(base::Error::Wrapping(
          fmt::format("dns01: error presenting token for {}: {}", c.domain, s.error().message()),
          s.error()));
    }
    // Raised only after Present succeeded: if the third of four challenges fails, the clean-up
    // visits the first two.
    presented++;
  }

  const auto [timeout, interval] = o_.DNS->Timeout();
  for (const challenge& c : challenges) {
    // The pre-check, until it says stop or the propagation time-out passes.
    const base::Time start = o_.Clock->Now();
    for (;;) {
      auto [stop, checked] = set.dns01(ctx, c.domain, "_acme-challenge." + c.domain, c.value);
      if (stop) {
        if (!checked) return checked;
        break;
      }
      // The time-out is measured for each challenge anew and tested after a check, so at least one
      // check is made even with a time-out of zero.
      if (o_.Clock->Now().Sub(start) >= timeout) {
        return base::Fail(base::Error::Wrapping(
            "time limit exceeded: last error: " + checked.error().message(), checked.error()));
      }
      if (base::Status s = o_.Clock->Sleep(ctx, interval); !s) return s;
    }

    // The CA's validation: answer the challenge, then read the authorization until it ends.
    base::Result<acme::Challenge> answered = client.AnswerChallenge(ctx, c.url);
    if (!answered) return base::Fail(std::move(answered.error()));
    base::Duration wait = kFirstAuthorizationPoll;
    for (;;) {
      base::Result<acme::Authorization> a = client.GetAuthorization(ctx, c.authorization->url);
      if (!a) return base::Fail(std::move(a.error()));
      if (a->status == acme::kStatusValid) break;
      // Only pending keeps the loop going; any other status, even an unknown one, ends it as a
      // failed authorization.
      if (a->status != acme::kStatusPending) return base::Fail(authorizationFailure(*a));
      base::Duration next = wait;
      // A Retry-After is held between 25 ms and one minute: ten minutes become one, 1 ms becomes
      // 25 ms. The 3 s ceiling applies to the engine's own waits only.
      if (a->retry_after > base::Duration()) {
        next = std::min(std::max(a->retry_after, kFirstAuthorizationPoll), base::kMinute);
      }
      if (base::Status s = o_.Clock->Sleep(ctx, next); !s) return s;
      // Doubles in every round, also when Retry-After set the pause: 25 ms, 50 ms, 100 ms and so
      // on to 1.6 s, then 3 s.
      wait = std::min(wait * 2, kLongestAuthorizationPoll);
    }
  }
  return base::Ok();
}

// Reads the order from the CA in each round and acts on its status rather than on the stored
// phase, so it can pick up an order at any stage from its URL.
base::Status Engine::resume(const Locked& held, const base::Context& ctx, acme::Client& client,
                            State& state, const ProgressFunc& progress,
                            const config::Certificate& certificate, std::string& failedIn) {
  solverSet set;
  (void)setSolver(set, progress);
  // Ends the attempt for good: failedIn receives the phase before it is overwritten. This changes
  // the state in memory without saving it. Errors returned without it leave the phase as it was.
  auto fail = [&](base::Error err) {
    failedIn = state.Phase;
    state.Phase = std::string(kPhaseFailed);
    return base::Fail(std::move(err));
  };
  for (;;) {
    if (base::Status s = ctx.Err(); !s) return s;
    base::Result<acme::Order> order = client.GetOrder(ctx, state.OrderURL);
    if (!order) return base::Fail(std::move(order.error()));
    if (base::Status s = checkIdentifiers(*order, certificate); !s) return s;

    const std::string& status = order->status;
    if (status == acme::kStatusPending) {
      // The phase is saved before the work it names begins, so the stored state shows the stage an
      // interrupted run had reached.
      state.Phase = std::string(kPhaseValidating);
      if (base::Status s = save(held, state); !s) return s;
      sendProgress(progress, kEventChallengeStarting, "Creating DNS TXT challenge records");
      if (order->authorizations.size() > kMaxAuthorizations) {
        return base::Fail("authorization count exceeds policy");
      }
      std::vector<acme::Authorization> authorizations;
      for (const std::string& url : order->authorizations) {
        base::Result<acme::Authorization> a = client.GetAuthorization(ctx, url);
        if (!a) return base::Fail(std::move(a.error()));
        if (terminal(a->status)) return fail(authorizationFailure(*a));
        // solve polls by this URL, so an authorization without one gets the URL it was fetched
        // from.
        if (a->url.empty()) a->url = url;
        authorizations.push_back(std::move(*a));
      }
      if (base::Status s = solve(ctx, client, set, authorizations); !s) {
        // The CA refused a challenge: the order is over at the CA too.
        if (s.error().As<orderFailure>() != nullptr) return fail(s.error());
        return s;
      }
      sendProgress(progress, kEventChallengeValidated,
                   "DNS challenges validated by the certificate authority");
    } else if (status == acme::kStatusReady) {
      state.Phase = std::string(kPhaseFinalizing);
      if (base::Status s = save(held, state); !s) return s;
      sendProgress(progress, kEventFinalizing, "Requesting certificate issuance");
      // The returned order is used for its error only; the next round reads the order again and
      // acts on that status.
      base::Result<acme::Order> finalized =
          client.Finalize(ctx, order->finalize, state.CSR, state.OrderURL);
      if (!finalized) return base::Fail(std::move(finalized.error()));
    } else if (status == acme::kStatusProcessing) {
      // Read again after the wait.
    } else if (status == acme::kStatusValid) {
      sendProgress(progress, kEventDownloading, "Downloading and validating issued certificate");
      return download(held, ctx, client, state, order->certificate, certificate);
    } else if (terminal(status)) {
      std::string kind = order->error.has_value() ? order->error->Kind() : std::string();
      // Worked out before kind is moved into the failure below.
      const bool policy = policyRejection(kind);
      return fail(MakeOrderFailure({.kind = std::move(kind), .policy = policy}));
    } else {
      return base::Fail("unexpected ACME order status");
    }
    // No count limits the rounds: the loop ends through a final status, an error or the context.
    if (base::Status s = o_.Clock->Sleep(ctx, kOrderPollInterval); !s) return s;
  }
}

}  // namespace corvane::acmeengine
