/*
 * Checks the issuer that newPrivateCAIssuer returns against a fake platform: which CA a
 * certificate gets, how a refusal is worded and when it may be retried, and what a refused
 * issuance does to the offer cache. A test first builds a configuration snapshot with its platform
 * key, then fills the agent's cache for that snapshot or leaves it unbound, and then asks a new
 * issuer. The snapshot has to come first because the cache's owner is computed from it. The
 * agent's cache and rotation journal are the state that outlives an issuer, so the tests read
 * results there as well.
 */
#include "agent/provisioning/private_ca_issuer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acmeengine/private_ca_errors.h"
#include "agent/provisioning/private_ca_rotations.h"
#include "agent/provisioning/private_ca_test_util.h"
#include "base/strings.h"
#include "cloud/private_ca.h"
#include "config/test_configs.h"

namespace corvane::agent {
namespace {

using ::testing::SizeIs;

using testing::kRetiringID;
// Sent only to a route that answers with an error status, so the body need not be a complete
// request.
constexpr std::string_view kCSR =
    "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";

// Snapshots go straight to the issuer and are not applied to the agent, so a case can use
// addresses that the agent's own configuration does not have.
class PrivateCAIssuerTest : public testing::PrivateCAFixture {
 protected:
  // The configuration snapshot with `api_base` and a certificate of CA `ca_id` at `cert_base`;
  // the platform key is stored for `api_base`.
  config::Config Snapshot(std::string api_base, std::string cert_base, std::string_view ca_id) {
    config::Config c = agent_->Config();
    c.api_base = std::move(api_base);
    config::Certificate certificate = config::fixtures::PrivateCACertificate("internal");
    certificate.private_ca->api_base = std::move(cert_base);
    certificate.private_ca->ca_id = std::string(ca_id);
    c.certificates = {certificate};
    // The reference is derived from the snapshot's `api_base`, not from `cert_base`, so the key
    // belongs to the connection even where the certificate names another one.
    EXPECT_TRUE(agent_->Secrets->Put(cloudCredentialRef(c.api_base), base::SecretBuffer(testing::kAPIKey)));
    return c;
  }
  // The cache holds `cas` with `status`, bound to `config` (or to another owner).
  void BindFor(const config::Config& config, std::string status, std::vector<privateca::CA> cas,
               std::string detail = "", bool other_owner = false) {
    // Released when the helper returns; the issuer is called without `mu` and takes it itself.
    std::lock_guard lock(agent_->mu);
    auto owner = privateCAOwnerLocked(*agent_, config);
    // In a helper this assertion leaves the helper alone, so after a failure the test goes on with
    // the cache it had before.
    ASSERT_TRUE(owner.has_value());
    // With `other_owner` the address still matches and the owner alone differs, which shows that
    // the address by itself does not bind a cache. `NextProbe` is the retry time that refusals
    // from a bound cache are expected to carry.
    agent_->privateCA.cache = privateCACache{.APIBase = config.api_base,
                                             .Owner = other_owner ? std::string(64, '0') : *owner,
                                             .Status = std::move(status),
                                             .Detail = std::move(detail),
                                             .CheckedAt = clock_.Now(),
                                             .NextProbe = clock_.Now().Add(base::kHour),
                                             .CAs = std::move(cas)};
  }
  // Builds a new issuer per call, so what one call leaves for the next is in the agent, not in the
  // issuer.
  base::Result<privateca::CA> CA(const config::Config& config) {
    return newPrivateCAIssuer(*agent_, config)
        ->CA(base::Context::Background(), config.certificates.at(0));
  }
  std::string Origin() { return platform_.Origin(); }
};

// A final slash and the case of the host make no difference, while a path or another host name
// does. Names are compared as text: localhost on the platform's own port is still a mismatch.
TEST_F(PrivateCAIssuerTest, TheConnectionIsComparedByOrigin) {
  const std::string port = std::to_string(platform_.port());
  // The placeholders take the case's own spellings, because the message quotes both addresses as
  // configured and not in a normalised form.
  const std::string mismatch = "the certificate's Private CA belongs to {cert}, but this agent is "
                               "connected to {base}; create a new certificate for the current "
                               "connection";
  struct Case {
    std::string name;
    std::string base;
    std::string cert_base;
    bool want_ok;
  } cases[] = {
      {"identical", Origin(), Origin(), true},
      {"configured with a final /", Origin() + "/", Origin(), true},
      {"configured with an upper-case host", "https://LOCALHOST:" + port,
       "https://localhost:" + port, true},
      {"certificate with a final /", Origin(), Origin() + "/", true},
      {"another host", Origin(), "https://localhost:" + port, false},
      {"a path", Origin(), Origin() + "/api/v1", false},
      {"configured with a path", Origin() + "/api/v1", Origin(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = Snapshot(c.base, c.cert_base, ca_.options().id);
    // A mismatched case binds nothing, and a cache left by an earlier case stays in place; the
    // expected message shows that the address comparison refused it.
    if (c.want_ok) BindFor(config, "available", {Record(ca_)});
    base::Result<privateca::CA> got = CA(config);
    ASSERT_EQ(got.has_value(), c.want_ok) << (got ? "" : got.error().message());
    if (c.want_ok) {
      EXPECT_EQ(got->ID, ca_.options().id);
      continue;
    }
    std::string want = mismatch;
    // Both placeholders are 6 characters long and occur once, so one replacement of 6 characters
    // is enough for each.
    want.replace(want.find("{cert}"), 6, c.cert_base);
    want.replace(want.find("{base}"), 6, c.base);
    EXPECT_EQ(got.error().message(), want);
    const auto* unavailable = got.error().As<acmeengine::PrivateCAUnavailableError>();
    ASSERT_NE(unavailable, nullptr);
    // A zero time means there is nothing to wait for: another probe would not change the address
    // that the certificate names.
    EXPECT_TRUE(unavailable->RetryAt.IsZero());
  }
}

// Runs a certificate through the cache states with the connection held equal, so the differences
// come from the status, the detail and the listed ids.
TEST_F(PrivateCAIssuerTest, TheCacheDecides) {
  // The same CA record under a second id. A retiring CA is still handed out, so certificates can
  // renew from it until they are moved.
  privateca::CA retiring = Record(ca_);
  retiring.ID = std::string(kRetiringID);
  retiring.Status = "retiring";
  // Equals the `NextProbe` that BindFor stores, since the test does not advance the clock in
  // between.
  const base::Time next = clock_.Now().Add(base::kHour);
  struct Case {
    std::string name;
    std::string status;
    std::string detail;
    // May differ in case from the listed id; the answer carries the spelling of the list.
    std::string ca_id;
    std::string want_id;  // "" failure
    std::string want_message;
  } cases[] = {
      {"listed active, upper-case id", "available", "", base::ToUpperASCII(ca_.options().id),
       ca_.options().id, ""},
      {"listed retiring", "available", "", std::string(kRetiringID), std::string(kRetiringID), ""},
      {"not listed", "available", "", "0d0d0d0d-0000-4000-8000-000000000000", "",
       "the Corvane Private CA 0d0d0d0d-0000-4000-8000-000000000000 is no longer offered to this "
       "agent; choose another CA or restore it on the Corvane Private CA page"},
      {"forbidden without detail", "forbidden", "", ca_.options().id, "",
       "Corvane Private CA is not available to this agent any more (renewal will be retried "
       "after the next availability check)"},
      {"forbidden with detail", "forbidden", "not in plan", ca_.options().id, "",
       "Corvane Private CA is not available to this agent any more: not in plan (renewal will be "
       "retried after the next availability check)"},
      {"unsupported", "unsupported", "", ca_.options().id, "",
       "this Corvane platform no longer offers Private CA issuance (renewal will be retried after "
       "the next availability check)"},
      {"pending", "pending", "", ca_.options().id, "",
       "Waiting for administrator approval in the Corvane dashboard before Corvane Private CA "
       "certificates can be requested (retried after approval)"},
      {"error", "error", "the Private CA list could not be read: x", ca_.options().id, "",
       "Corvane Private CA availability could not be determined: the Private CA list could not "
       "be read: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = Snapshot(Origin(), Origin(), c.ca_id);
    // Both CAs are listed whatever the status, so a "forbidden" or "pending" refusal comes from
    // the status and not from a missing entry.
    BindFor(config, c.status, {Record(ca_), retiring}, c.detail);
    base::Result<privateca::CA> got = CA(config);
    if (!c.want_id.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->ID, c.want_id);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want_message);
    ASSERT_NE(got.error().As<acmeengine::PrivateCAUnavailableError>(), nullptr);
    // Even a CA that is simply not listed gets the next probe as its retry time, because the
    // following list may contain it again.
    EXPECT_EQ(got.error().As<acmeengine::PrivateCAUnavailableError>()->RetryAt, next);
  }
  EXPECT_THAT(platform_.Requests(), ::testing::IsEmpty()) << "a bound cache needs no probe";
}

// BindFor is not called here, so the first request for a CA has to fetch the list itself.
TEST_F(PrivateCAIssuerTest, AnUnboundCacheIsProbedFirst) {
  config::Config config = Snapshot(Origin(), Origin(), ca_.options().id);
  Offer({&ca_});
  base::Result<privateca::CA> got = CA(config);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // One list request serves both to bind the cache and to answer.
  EXPECT_EQ(ListRequests(), 1u);

  // Without a key the probe clears the cache, which stays unbound.
  ASSERT_TRUE(agent_->Secrets->Remove(cloudCredentialRef(Origin())));
  base::Result<privateca::CA> unknown = CA(config);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            "Corvane Private CA availability is unknown for the current connection");
  // There is no bound cache to take a probe time from, so the retry is five minutes ahead instead
  // of the hour seen with a bound one.
  EXPECT_EQ(unknown.error().As<acmeengine::PrivateCAUnavailableError>()->RetryAt,
            clock_.Now().Add(base::kMinute * 5));
  // The cache is still unbound at this point, yet the message is about the issuer: the
  // certificate's kind is checked before availability.
  EXPECT_EQ(newPrivateCAIssuer(*agent_, config)
                ->CA(base::Context::Background(), config::fixtures::ACMECertificate("web", {}))
                .error()
                .message(),
            "certificate has no Private CA issuer");
}

// A 403 on issuance counts as news about the whole offer, but only for the connection that the
// cache belongs to; a 409 concerns the one request and leaves the cache alone.
TEST_F(PrivateCAIssuerTest, AForbiddenIssuanceTurnsABoundCacheForbidden) {
  const std::string route = "/api/v1/private-cas/" + ca_.options().id + "/issue";
  struct Case {
    std::string name;
    int status;
    bool other_owner;
    std::string want_status;
  } cases[] = {
      {"403 on a bound cache", 403, false, "forbidden"},
      {"403 on another owner's cache", 403, true, "available"},
      {"409", 409, false, "available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = Snapshot(Origin(), Origin(), ca_.options().id);
    // Binding again for each case also undoes the "forbidden" state that the first case leaves
    // behind.
    BindFor(config, "available", {Record(ca_)}, "", c.other_owner);
    platform_.Answer("POST", route,
                     {.status = c.status, .body = R"({"detail":"issuance disabled"})"});
    base::Result<privateca::Issued> issued =
        newPrivateCAIssuer(*agent_, config)
            ->Issue(base::Context::Background(), ca_.options().id, {.CSRPEM = std::string(kCSR)});
    ASSERT_FALSE(issued.has_value());
    // The caller gets the platform's error with its status in all three cases, whether or not the
    // cache was changed on the way.
    const auto* refused = issued.error().As<cloud::PrivateCAIssueError>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->Status, c.status);
    privateCACache cache = Cache();
    EXPECT_EQ(cache.Status, c.want_status);
    if (c.want_status == "forbidden") {
      EXPECT_EQ(cache.Detail, "issuance disabled");
      EXPECT_TRUE(cache.CAs.empty());
      // A lower bound, so a longer wait would pass as well.
      EXPECT_GE(cache.NextProbe, clock_.Now().Add(base::kHour));
      // The new state must reach the file too, otherwise a restart would bring back the earlier
      // offer.
      auto file = agent_->Files->Read(kPrivateCACacheFile, kMaxPrivateCACacheBytes);
      ASSERT_TRUE(file.has_value());
      EXPECT_THAT(*file, ::testing::HasSubstr(R"("status":"forbidden")"));
    } else {
      EXPECT_THAT(cache.CAs, SizeIs(1));
    }
  }
}

TEST_F(PrivateCAIssuerTest, RotationAcceptedAnswersFromTheJournal) {
  config::Config config = Snapshot(Origin(), Origin(), ca_.options().id);
  auto issuer = newPrivateCAIssuer(*agent_, config);
  // The journal is offered through a second interface of the same object, so this cast fails if
  // the concrete issuer stops implementing it.
  auto* rotations = dynamic_cast<acmeengine::PrivateCARotations*>(issuer.get());
  ASSERT_NE(rotations, nullptr);
  EXPECT_FALSE(rotations->RotationAccepted("internal", "A", "B"));
  {
    // The block ends before the issuer is asked again, since the journal is guarded by `mu` and
    // the issuer is called without it.
    std::lock_guard lock(agent_->mu);
    ASSERT_TRUE(recordRotationLocked(*agent_, "internal", "a", "b", clock_.Now()));
  }
  // Recorded as "a" and "b" and found as "A" and "B": CA ids ignore case, while the certificate ID
  // in the next check must match exactly.
  EXPECT_TRUE(rotations->RotationAccepted("internal", "A", "B"));
  EXPECT_FALSE(rotations->RotationAccepted("Internal", "a", "b"));
  // The configuration apply's identity check asks the same journal through the seam.
  std::lock_guard lock(agent_->mu);
  EXPECT_TRUE(agent_->neighbours.provisioning->rotationAcceptedLocked(*agent_, "internal", "a",
                                                                       "B"));
}

}  // namespace
}  // namespace corvane::agent
