// A large valid configuration document, shared by the benchmarks that read or write one.
#pragma once

#include <fmt/format.h>

#include <string>

#include "config/config.h"
#include "config/load.h"

namespace corvane::config {

// A valid document with `n` certificates (each with four names, each name with its DNS-01
// delegation) and `n` endpoint monitors.
inline std::string LargeConfigDocument(int n) {
  Config config = Default();
  Account account;
  account.id = "le";
  account.directory = "https://acme-v02.api.letsencrypt.org/directory";
  account.email = "admin@example.com";
  account.terms_agreed = true;
  config.accounts.push_back(account);

  for (int i = 0; i < n; i++) {
    Certificate c;
    c.id = "cert-" + std::to_string(i);
    c.account_id = "le";
    c.key_type = "ec256";
    c.enabled = true;
    for (int d = 0; d < 4; d++) {
      c.domains.push_back("host" + std::to_string(d) + ".site" + std::to_string(i) +
                          ".example.com");
      Delegation delegation;
      delegation.id = fmt::format("3f1c2a9e-5b7d-4c8e-9a1f-{:012x}", i * 4 + d);
      delegation.domain = c.domains.back();
      delegation.api_base = "https://api.corvane.io";
      delegation.cname_target = fmt::format("d{}.dns01.corvane.io", i * 4 + d);
      config.delegations.push_back(std::move(delegation));
    }
    config.certificates.push_back(std::move(c));
    Monitor monitor;
    monitor.id = "mon-" + std::to_string(i);
    monitor.host = "host.site" + std::to_string(i) + ".example.com";
    monitor.port = 443;
    monitor.enabled = true;
    config.monitors.push_back(std::move(monitor));
  }
  return EncodeIndented(config);
}

}  // namespace corvane::config
