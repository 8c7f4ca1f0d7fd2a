// The organization's ACME accounts that the platform offers to the agent. The platform
// provisioning subsystem adds them to the configuration as platform-sourced accounts and keeps
// their EAB HMAC keys in the secret store.
//
// Calls run on the caller's thread through the given Client; nothing is kept between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret_buffer.h"
#include "cloud/client.h"
#include "config/config.h"

namespace corvane::cloud {

inline constexpr size_t kMaxPlatformACMEAccounts = 32;

// One organization ACME account as the platform lists it. Move-only: it holds the EAB HMAC key.
struct PlatformACMEAccount {
  std::string ID{};  // "org-" and the rest of an id
  std::string Name{};
  std::string Directory{};  // the ACME directory URL
  std::string Email{};
  bool TermsAgreed = false;
  std::string EABKeyID{};        // empty when the account has no external account binding
  base::SecretBuffer EABHMAC{};  // empty likewise; normalised by validate

  // Checks the account, first failing rule first, and normalises the HMAC with NormalizeEABHMAC.
  // Every text but the id rule's names the account's id.
  base::Status validate();

  // The configuration's account record: source "platform", without the HMAC.
  config::Account Account() const;
};

// The accounts the platform offers, each validated, in the platform's order. A platform that
// does not offer them (404) or does not allow them to this agent (403) gives
// ACMEAccountsUnavailable; a list with one bad entry is refused whole.
base::Result<std::vector<PlatformACMEAccount>> ACMEAccounts(const Client& client,
                                                            const base::Context& ctx,
                                                            std::string_view base,
                                                            const base::SecretBuffer& key);

}  // namespace corvane::cloud
