/*
 * Answers the local private CA requests by decoding a payload, finding the CA in the current offer
 * and reading or changing the machine's root store. A step that fails hands back a ready refusal
 * in a variant, which the handler returns at once, so the handlers read as a run of early exits.
 * `mu` guards the trust reading and the store options, and is let go before a root is installed or
 * removed. Both store changes drop the trust reading, which the list would otherwise reuse for up
 * to a minute.
 */
#include "agent/provisioning/private_ca_commands.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "agent/core/agent.h"
#include "agent/core/answers.h"
#include "agent/provisioning/private_ca_cache.h"
#include "agent/provisioning/private_ca_rotations.h"
#include "agent/provisioning/private_ca_trust.h"
#include "base/json/bind.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "privateca/trust_anchor.h"

namespace corvane::agent {
namespace {

namespace json = base::json;

// A list call accepts a trust reading up to this old; trust and untrust clear its time so that
// their change shows sooner.
constexpr base::Duration kTrustReadingAge = std::chrono::seconds(60);
constexpr std::string_view kSelectCA = "select a Corvane Private CA";
constexpr std::string_view kNotOffered = "Corvane Private CA issuance is not available to this agent";
constexpr std::string_view kNotListed = "that CA is not available to this agent";
constexpr std::string_view kUntrustHint =
    "; pass the root fingerprint to untrust a CA the platform no longer lists";

// The payload of private-ca.get.
struct getPayload {
  std::string id{};

  static const json::Table<getPayload>& JsonTable() {
    // Built on first use and shared by later calls; C++ makes the initialization of a local static
    // thread-safe.
    static const json::Table<getPayload> table{json::Field("id", &getPayload::id)};
    return table;
  }
};

// The payload of private-ca.trust and private-ca.untrust.
struct caPayload {
  std::string id{};
  // May be left out, which leaves it empty: trust then makes no comparison, and untrust takes the
  // fingerprint from the offered CA.
  std::string root_fingerprint_sha256{};

  static const json::Table<caPayload>& JsonTable() {
    static const json::Table<caPayload> table{
        json::Field("id", &caPayload::id),
        json::Optional("root_fingerprint_sha256", &caPayload::root_fingerprint_sha256),
    };
    return table;
  }
};

// The decoded payload with a CA id, or the refusal.
template <class P>
std::variant<P, ipc::Response> readPayload(const ipc::Request& request) {
  P payload;
  if (base::Status decoded = json::Strict(request.payload.view(), payload, kMaxPayloadBytes);
      !decoded) {
    return bad("invalid", decoded.error().message());
  }
  // Valid JSON can still carry a useless id: "ca-1" decodes, fails here and is refused before any
  // lookup.
  if (!config::ValidUUID(payload.id)) return bad("invalid", std::string(kSelectCA));
  return payload;
}

// The active offered CA with this id (letter case ignored), or the refusal.
std::variant<privateca::CA, ipc::Response> selectPrivateCA(Agent& agent,
                                                           const config::Config& config,
                                                           std::string_view id) {
  // No value means there is no offer and gives `unavailable`; an offer without this CA, even an
  // empty one, runs through the loop to `not-found`.
  std::optional<std::vector<privateca::CA>> usable = privateCAAvailableCAs(agent, config);
  if (!usable) return bad("unavailable", std::string(kNotOffered));
  for (privateca::CA& ca : *usable) {
    // The vector belongs to this function, so the match can be moved out of it.
    if (base::EqualFoldASCII(ca.ID, id)) return std::move(ca);
  }
  return bad("not-found", std::string(kNotListed));
}

// The next reading, status view or heartbeat reads the store again.
void forgetTrustReading(Agent& agent) {
  std::lock_guard lock(agent.mu);
  // Only the time is reset; the other fields of the reading stay as they are.
  agent.privateCA.trust.lastAt = base::Time();
}

// Returns a copy, so the caller can work on the store after `mu` is released.
platform::CertStoreOptions trustStore(Agent& agent) {
  std::lock_guard lock(agent.mu);
  return agent.privateCA.store;
}

}  // namespace

ipc::Response privateCAList(Agent& agent, const ipc::Request&) {
  const config::Config config = agent.Config();
  // Runs before `mu` is taken, because it may read the store and that must not happen under the
  // lock.
  refreshPrivateCATrust(agent, config, kTrustReadingAge);
  std::lock_guard lock(agent.mu);
  PrivateCAStatus view = privateCAStatusLocked(agent, config);
  // The view also carries CAs in other states, such as `retiring`; they are removed from this
  // answer only.
  std::erase_if(view.CAs, [](const privateca::Summary& ca) { return ca.Status != "active"; });
  return good(view);
}

ipc::Response privateCAGet(Agent& agent, const ipc::Request& request) {
  auto payload = readPayload<getPayload>(request);
  if (auto* refused = std::get_if<ipc::Response>(&payload)) return std::move(*refused);
  auto selected = selectPrivateCA(agent, agent.Config(), std::get<getPayload>(payload).id);
  if (auto* refused = std::get_if<ipc::Response>(&selected)) return std::move(*refused);
  return good(std::get<privateca::CA>(selected));
}

ipc::Response privateCARefresh(Agent& agent, const ipc::Request&) {
  // Try-lock makes a refresh during active work answer `busy` at once instead of waiting. Once
  // taken, `work` is held over both the probe and the rotation step.
  std::unique_lock work(agent.work, std::try_to_lock);
  if (!work.owns_lock()) {
    return bad("busy", "wait for active work before refreshing the Private CA list");
  }
  const config::Config config = agent.Config();
  const base::Context& ctx = base::Context::Background();
  PrivateCAProbe probe = probePrivateCA(agent, ctx, config, true);
  // A wait other than zero means the last probe was too recent and the view is the known one, so
  // there is nothing new to follow. The wait goes to the caller in whole seconds: 3.5 s is
  // reported as 3.
  if (probe.wait == base::Duration{}) followPrivateCARotations(agent, ctx, config);
  json::Object answer;
  answer.Set("private_ca", json::ToValue(probe.view));
  answer.Set("retry_after_seconds", json::Value::Int(probe.wait.Seconds()));
  return good(json::Value::MakeObject(std::move(answer)));
}

ipc::Response privateCATrust(Agent& agent, const ipc::Request& request) {
  auto payload = readPayload<caPayload>(request);
  if (auto* refused = std::get_if<ipc::Response>(&payload)) return std::move(*refused);
  const caPayload& asked = std::get<caPayload>(payload);
  auto selected = selectPrivateCA(agent, agent.Config(), asked.id);
  if (auto* refused = std::get_if<ipc::Response>(&selected)) return std::move(*refused);
  const privateca::CA& ca = std::get<privateca::CA>(selected);
  if (!asked.root_fingerprint_sha256.empty()) {
    // The text is passed as typed, since the check itself accepts upper case and outer blanks. A
    // fingerprint of the wrong length also ends as `mismatch` here, where untrust answers
    // `invalid`.
    if (base::Status same = privateca::VerifyRootFingerprint(ca.RootPEM,
                                                             asked.root_fingerprint_sha256);
        !same) {
      return bad("mismatch", same.error().message());
    }
  }
  privateca::TrustResult result;
  base::Status installed =
      privateca::InstallTrustAnchor(ca.ID, ca.RootPEM, result, trustStore(agent));
  // Comes before the result is checked, so a failed install also forces a fresh look at the store.
  forgetTrustReading(agent);
  if (!installed) return bad("trust", installed.error().message());
  const std::string head = "Root " + result.Subject + " (SHA-256 " + result.Fingerprint +
                           ") of Corvane Private CA " + ca.DisplayName();
  agent.eventForJob("private-ca-trusted", "", "",
                    result.AlreadyTrusted
                        ? head + " is already trusted by this machine (" + result.Store +
                              ", TLS server and client authentication only)"
                        : head + " installed into " + result.Store +
                              " for TLS server and client authentication only");
  return good(result);
}

ipc::Response privateCAUntrust(Agent& agent, const ipc::Request& request) {
  auto payload = readPayload<caPayload>(request);
  if (auto* refused = std::get_if<ipc::Response>(&payload)) return std::move(*refused);
  const caPayload& asked = std::get<caPayload>(payload);
  // Normalized here because the value goes on to the format check and the removal, not through the
  // comparison that trust uses.
  std::string fingerprint = base::ToLowerASCII(base::TrimSpace(asked.root_fingerprint_sha256));
  if (fingerprint.empty()) {
    auto selected = selectPrivateCA(agent, agent.Config(), asked.id);
    if (auto* refused = std::get_if<ipc::Response>(&selected)) {
      // The hint is added to both refusals of the lookup, no offer and not listed, as a
      // fingerprint gets past either one.
      refused->message += kUntrustHint;
      return std::move(*refused);
    }
    auto root = std::get<privateca::CA>(selected).RootTrustDescription();
    // If the root cannot be described, the fingerprint stays empty and the format check below
    // refuses the request.
    if (root) fingerprint = root->fingerprint;
  }
  if (!config::ValidSHA256Hex(fingerprint)) {
    return bad("invalid", "the root fingerprint must be 64 hexadecimal characters (SHA-256)");
  }
  privateca::TrustResult result;
  base::Status removed =
      privateca::RemoveTrustAnchor(asked.id, fingerprint, result, trustStore(agent));
  forgetTrustReading(agent);
  if (!removed) return bad("trust", removed.error().message());
  // Removing a root that is not there succeeds without an event. The event names the CA by the
  // requested id, because a CA that is no longer listed has no display name at hand.
  if (result.Removed) {
    agent.eventForJob("private-ca-untrusted", "", "",
                      "Root " + result.Subject + " (SHA-256 " + result.Fingerprint +
                          ") of Corvane Private CA " + asked.id + " removed from " + result.Store);
  }
  return good(result);
}

}  // namespace corvane::agent
