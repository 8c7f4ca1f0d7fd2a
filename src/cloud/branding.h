// How a tenant wants the agent's desktop app to look: a theme, optional custom colours and a
// density, fetched from the platform and validated before the service shows it.
//
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/secret_buffer.h"
#include "cloud/client.h"

namespace corvane::cloud {

struct BrandingColors {
  std::optional<std::string> Primary{};  // null, or "#" and six hexadecimal digits
  std::optional<std::string> Accent{};

  static const base::json::Table<BrandingColors>& JsonTable();
};

struct Branding {
  std::string TenantID{};  // a UUID
  std::string Theme{};     // "classic", "default", "liquid" or "phosphor"
  std::optional<BrandingColors> CustomColors{};
  std::string Density = "comfortable";  // or "compact"

  // The first failure of: tenant, theme, density, then the primary and accent colours.
  base::Status Validate() const;

  static const base::json::Table<Branding>& JsonTable();
};

// GET agents/branding, one attempt, at most 4096 bytes. An answer without a density means
// "comfortable"; a density that is present must be a string.
base::Result<struct Branding> Branding(const Client& client, const base::Context& ctx,
                                       std::string_view base, const base::SecretBuffer& key);

}  // namespace corvane::cloud
