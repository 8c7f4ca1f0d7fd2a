// The certificate and workflow records made from a built-in template: the request the command
// line and the assignment validation fill, the private CA choice by label, and the checks and
// normalisation of the certificate's names. Only computes; callers save the records.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/bind.h"
#include "base/json/value.h"
#include "config/config.h"
#include "privateca/ca.h"
#include "workflow/template.h"

namespace corvane::workflowcreate {

// The accepted key types, in the order messages list them; the first is the default.
inline constexpr std::array<std::string_view, 5> KeyTypes = {"ec256", "ec384", "rsa2048",
                                                              "rsa3072", "rsa4096"};

struct Request {
  std::string TemplateID{};
  std::string CertificateID{};
  std::string Name{};      // blank: the certificate ID
  std::string Issuer{};    // "acme" (empty) or "private-ca"
  std::string AccountID{};  // empty: the only configured ACME account
  std::optional<privateca::Summary> CA{};
  std::string KeyType{};  // empty: "ec256"
  std::vector<std::string> Domains{};
  std::vector<std::string> IPAddresses{};  // private CA only
  int64_t ValidityDays = 0;                // 0: the CA's default
  bool AutoRenew = false;
  base::json::Object Variables{};
  std::optional<config::Challenge> Challenge{};  // legacy setting; refused unless DNS-01
  std::string TargetOS{};                        // not read by Build
  bool CommandLine = false;                      // selects the wording of the validity message
  std::optional<config::DeploymentWindow> DeploymentWindow{};
  std::string PrivateCAProfile{};  // "", "server", "client" or "both"
};

// The answer of the service's private CA list as the command line reads it.
struct PrivateCAList {
  std::string status{};
  std::string detail{};
  std::vector<privateca::Summary> cas{};

  static const base::json::Table<PrivateCAList>& JsonTable();
};

// The active CA whose ID (any letter case) or trimmed label (any letter case) is `selector`.
base::Result<privateca::Summary> ResolvePrivateCA(const PrivateCAList& list,
                                                  std::string_view selector);

// The builder's checks of one value that hold whatever the configuration holds, with its words, so
// that the command line can refuse such a value before it asks the service.
base::Status CheckCertificateID(std::string_view id);
// An empty key type is the default.
base::Status CheckKeyType(std::string_view key_type);
// How many names a certificate may carry, counted as given, before duplicates are dropped.
base::Status CheckNameCount(size_t dns_names, size_t ip_addresses);
// The certificate name `given` as the certificate keeps it: a DNS name for ACME, a DNS name or a
// single label for a private CA.
base::Result<std::string> NormalizeDomain(const std::string& given, bool acme);

// The new certificate and its workflow, checked against the configuration.
base::Result<std::pair<config::Certificate, config::Workflow>> Build(const Request& request,
                                                                      const config::Config& cfg,
                                                                      const workflow::Template& tpl);

// `basis` lower-cased and cut to 56 bytes, with "-2", "-3"... added while a workflow has it.
std::string UniqueWorkflowID(std::string_view basis, const std::vector<config::Workflow>& workflows);

}  // namespace corvane::workflowcreate
