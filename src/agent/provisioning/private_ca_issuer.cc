/*
 * Gives the certificate engine its view of the private CA: which CA a certificate may use, the
 * issuing call itself and whether a CA rotation was accepted. `CA` answers from the agent's cached
 * offer and probes only if that cache does not belong to this connection; its refusals mostly
 * carry a time for the next try. `Issue` calls the platform without holding `mu`, and a 403 is
 * written back to the cache, so later `CA` calls refuse without another request until a probe
 * changes the state.
 */
#include "agent/provisioning/private_ca_issuer.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/provisioning/private_ca_cache.h"
#include "agent/provisioning/private_ca_rotations.h"
#include "base/strings.h"
#include "cloud/enrollment.h"
#include "cloud/private_ca.h"
#include "schedule/window.h"

namespace corvane::agent {
namespace {

// Used when there is no cache for this connection, and so no next probe time to pass on.
constexpr base::Duration kUnknownRetry = std::chrono::minutes(5);
constexpr base::Duration kForbiddenProbe = std::chrono::hours(1);
constexpr base::Duration kForbiddenSpread = std::chrono::minutes(5);
constexpr int kForbiddenStatus = 403;

base::Error unavailable(std::string message, base::Time retry_at) {
  return acmeengine::MakePrivateCAUnavailableError(
      {.Message = std::move(message), .RetryAt = retry_at});
}

class privateCAIssuer final : public acmeengine::PrivateCAIssuer,
                              public acmeengine::PrivateCARotations {
 public:
  // Keeps a reference to the agent, which must outlive the issuer, but its own copy of the
  // configuration.
  privateCAIssuer(Agent& agent, config::Config config) : a(agent), c(std::move(config)) {}

  base::Result<privateca::CA> CA(const base::Context& ctx,
                                 const config::Certificate& certificate) override {
    if (!certificate.private_ca) return base::Fail("certificate has no Private CA issuer");
    const config::PrivateCAIssuer& block = *certificate.private_ca;
    // Both sides by their origins: a configured base with a final "/" or an upper-case host names
    // the same platform as the certificate's.
    base::Result<std::string> origin = cloud::Origin(block.api_base);
    base::Result<std::string> connected = cloud::Origin(c.api_base);
    if (!origin || !connected || *origin != *connected) {
      // The retry time is zero because waiting does not change which platform the certificate
      // names.
      return base::Fail(unavailable("the certificate's Private CA belongs to " + block.api_base +
                                        ", but this agent is connected to " + c.api_base +
                                        "; create a new certificate for the current connection",
                                    base::Time()));
    }
    bool bound = false;
    {
      std::lock_guard lock(a.mu);
      bound = privateCABoundLocked(a, c);
    }
    // Called with `mu` released, as the probe may go to the network. A cache that is already bound
    // is used as it stands, whatever its status.
    if (!bound) probePrivateCA(a, ctx, c, false);

    std::lock_guard lock(a.mu);
    // Checked again because the lock was free in between: the probe may have failed or the
    // connection may have changed. At 12:00 the engine is told to retry at 12:05.
    if (!privateCABoundLocked(a, c)) {
      return base::Fail(
          unavailable("Corvane Private CA availability is unknown for the current connection",
                      a.clock->Now().Add(kUnknownRetry)));
    }
    const privateCACache& cache = a.privateCA.cache;
    const base::Time retry = cache.NextProbe;
    if (cache.Status == kOfferAvailable) {
      for (const privateca::CA& ca : cache.CAs) {
        // Returns a copy that stays valid after `mu` is released. The CA's own status is not
        // looked at here, unlike in the list command.
        if (base::EqualFoldASCII(ca.ID, block.ca_id)) return ca;
      }
      return base::Fail(unavailable("the Corvane Private CA " + block.ca_id +
                                        " is no longer offered to this agent; choose another CA "
                                        "or restore it on the Corvane Private CA page",
                                    retry));
    }
    if (cache.Status == kOfferForbidden) {
      std::string message = "Corvane Private CA is not available to this agent any more";
      if (!cache.Detail.empty()) message += ": " + cache.Detail;
      return base::Fail(unavailable(
          message + " (renewal will be retried after the next availability check)", retry));
    }
    if (cache.Status == kOfferUnsupported) {
      return base::Fail(
          unavailable("this Corvane platform no longer offers Private CA issuance (renewal will "
                      "be retried after the next availability check)",
                      retry));
    }
    if (cache.Status == kOfferPending) {
      return base::Fail(
          unavailable("Waiting for administrator approval in the Corvane dashboard before Corvane "
                      "Private CA certificates can be requested (retried after approval)",
                      retry));
    }
    // Reached by any status not handled above, with the cached detail as the explanation.
    return base::Fail(unavailable(
        "Corvane Private CA availability could not be determined: " + cache.Detail, retry));
  }

  base::Result<privateca::Issued> Issue(const base::Context& ctx, std::string_view caID,
                                        const cloud::PrivateCAIssueRequest& request) override {
    std::optional<base::SecretBuffer> key;
    // Without an address there is no credential to look up. That case, a failed read and an empty
    // secret all end in the same error below.
    if (!c.api_base.empty()) {
      base::Result<base::SecretBuffer> read = a.Secrets->Get(cloudCredentialRef(c.api_base));
      if (read && !read->empty()) key = std::move(*read);
    }
    if (!key) return base::Fail("platform credential is unavailable");
    base::Result<privateca::Issued> issued =
        cloud::IssuePrivateCA(a.Cloud, ctx, c.api_base, *key, caID, request);
    // Drops the secret as soon as the call is over, before the result is handled.
    key.reset();
    // Stays null on success and for errors of another type; those, and refusals other than 403,
    // leave the cache alone.
    const cloud::PrivateCAIssueError* refused =
        issued ? nullptr : issued.error().As<cloud::PrivateCAIssueError>();
    if (refused != nullptr && refused->Status == kForbiddenStatus) {
      const std::string host = a.hostName;
      std::lock_guard lock(a.mu);
      // The request ran without the lock, so the cache may by now belong to another connection,
      // which this refusal says nothing about.
      if (privateCABoundLocked(a, c)) {
        const base::Time now = a.clock->Now();
        privateCACache& cache = a.privateCA.cache;
        cache.Status = std::string(kOfferForbidden);
        cache.Detail = refused->Detail;
        cache.CAs.clear();
        cache.CheckedAt = now;
        const base::Time start = now.Add(kForbiddenProbe);
        // A 403 at 12:00 gives a window from 13:00 to 13:05, with the host name as input so that
        // agents need not all return at once; if no time can be chosen, 13:00 is used.
        cache.NextProbe =
            schedule::Window(host, start, start.Add(kForbiddenSpread)).value_or(start);
        (void)savePrivateCACacheLocked(a);
      }
    }
    // The caller gets the platform's own result, also when the cache was changed.
    return issued;
  }

  bool RotationAccepted(std::string_view certificateID, std::string_view formerCAID,
                        std::string_view newCAID) override {
    std::lock_guard lock(a.mu);
    return rotationAcceptedLocked(a, certificateID, formerCAID, newCAID);
  }

 private:
  Agent& a;
  // Fixed for the issuer's lifetime; comparing the cache with it is how a later change of
  // connection is noticed.
  const config::Config c;
};

}  // namespace

std::unique_ptr<acmeengine::PrivateCAIssuer> newPrivateCAIssuer(Agent& agent,
                                                                 const config::Config& config) {
  return std::make_unique<privateCAIssuer>(agent, config);
}

}  // namespace corvane::agent
