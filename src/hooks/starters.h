// The Linux services for which starter hooks exist: their fixed defaults (where a starter hook
// installs the files, how it tests and reloads the service) and the mapping between a service
// kind and its starter script name. The Linux starter templates read the label and the two
// commands; the dashboard assignments map a required script back to its service.
//
// The table is fixed data built once on first use; safe to read from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::hooks {

// The starter defaults of one Linux service.
struct ServiceDefaults {
  std::string Label;
  std::string CertificatePath;  // paths may hold $CORVANE_CERTIFICATE_ID, written unchanged
  std::string KeyPath;
  std::string ChainPath;
  bool Combined = false;  // certificate and key in one file (CertificatePath)
  bool Chain = false;     // a separate CA chain file (ChainPath)
  std::string Owner;
  std::string Group;
  std::string KeyMode;  // octal text
  std::string CertificateMode;
  std::string TestCommand;
  std::string ReloadCommand;
  std::vector<std::string> Units;  // the service units the product may run as
  std::string Point;               // where the product's configuration refers to the files
};

// The eight kinds in catalogue order: haproxy, caddy, traefik, litespeed, postfix, dovecot,
// postgresql, mysql.
std::vector<std::string> ServiceStarterKinds();

// The row of `kind`, a copy the caller owns; nothing for a kind outside the table.
std::optional<ServiceDefaults> ServiceDefaultsFor(std::string_view kind);

// "corvane-" + kind + ".sh".
std::string StarterHookName(std::string_view kind);

// The kind whose starter hook is `script`; nothing for any other name.
std::optional<std::string> StarterKindForHook(std::string_view script);

}  // namespace corvane::hooks
