// The agent's side of ACME renewal information: for which certificates and through which account
// the engine may ask the CA, when the next automatic check is due, the automatic check of the
// renewal pass, the operator's `acme.check-ari`, the activity events of a moved window, and the
// renewal columns of a certificate's status row.
//
// The network query belongs to the engine, which only tries its own lock and asks the CA with no
// lock held; nothing here waits for an issuance.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "acmeengine/renewal_info.h"
#include "acmeengine/state.h"
#include "base/context.h"
#include "base/json/bind.h"
#include "base/json/value.h"
#include "base/time.h"
#include "config/config.h"
#include "ipc/message.h"

namespace corvane::agent {

struct Due;

// The answer data of `acme.check-ari`.
struct RenewalInfoCheck {
  std::string Summary;
  std::string CertificateID;
  std::string RenewalBasis;  // "ari" or "lifetime"
  base::Time NextRenewal;
  std::optional<acmeengine::RenewalInfoStatus> ARI;

  static const base::json::Table<RenewalInfoCheck>& JsonTable();
};

// The texts the check answers with; the tests and the dispatcher compare them.
inline constexpr std::string_view kCheckNotFound = "select a configured certificate";
inline constexpr std::string_view kCheckUnreadable = "certificate state unreadable";
inline constexpr std::string_view kCheckWorkBusy =
    "wait for active work before checking the certificate authority's renewal window";
inline constexpr std::string_view kCheckEngineBusy =
    "the certificate engine is busy (an issuance or renewal is running); check the renewal window "
    "again when it finishes";

// The account the engine may ask the CA through: the first configured account whose ID equals
// the certificate's and whose directory is HTTPS, when renewal information applies; else none.
std::optional<config::Account> ariAccount(const config::Config& config,
                                          const config::Certificate& certificate,
                                          const acmeengine::State& state);

// When the next automatic check is due: for an enabled certificate with an account, the record's
// next check when it lies after now, else now; not found otherwise.
Due ariCheckDue(const std::optional<acmeengine::RenewalInfo>& record, base::Time now,
                const config::Config& config, const config::Certificate& certificate,
                const acmeengine::State& state);

// "2026-03-01 14:05 UTC".
std::string ariTime(base::Time at);

// Why the certificate has no renewal information to check: one sentence.
std::string renewalInfoUnavailable(std::string_view name, const config::Config& config,
                                   const config::Certificate& certificate,
                                   const acmeengine::State& state);

// What the automatic refresh left: the state to use from now on and the record in force for it,
// when the refresh read one (so the caller need not read it again).
struct RefreshedRenewalInfo {
  acmeengine::State state;
  std::optional<acmeengine::RenewalInfo> info;
  bool info_read = false;  // `info` is the record as the refresh read it
};

}  // namespace corvane::agent
