// The certificate store probes: the certificates of a host store that a configured selection
// accepts by certificate template and name patterns, and those issued from given AD CS templates.
// Stores are opened read-only and only when they exist; chains come from local data only.
// Stateless; runs on the caller's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "certificates/facts.h"
#include "config/config.h"
#include "discovery/files.h"
#include "discovery/observation.h"

namespace corvane::discovery {

inline const base::Error kErrUnknownStoreLocation = base::Error::Sentinel("unknown store location");
inline const base::Error kErrStoreUnavailable =
    base::Error::Sentinel("certificate store unavailable to service identity");
inline const base::Error kErrStoreEnumerationLimit =
    base::Error::Sentinel("certificate store enumeration limit");
inline const base::Error kErrStoreEnumerationFailed =
    base::Error::Sentinel("certificate store enumeration failed");
inline const base::Error kErrStoreResultLimit =
    base::Error::Sentinel("certificate store result limit");

// Certificates examined per store, and rows kept per store.
inline constexpr size_t kMaxStoreCertificates = 4096;
inline constexpr size_t kMaxStoreRows = 1000;

// The rows of one store, with the error that ended the enumeration early (if any): the rows
// gathered before it are kept.
struct StoreRows {
  std::vector<Observation> rows;
  base::Status error;
};

StoreRows Store(const base::Context& ctx, const config::Store& selection,
                const ProbeOptions& options = {});

// One row per certificate and matched template name, with discovery kind "adcs_template".
StoreRows StoreTemplateMatches(const base::Context& ctx, std::string_view location,
                               std::string_view store_name,
                               const std::vector<std::string>& template_names,
                               const ProbeOptions& options = {});

struct Selected {
  bool selected = false;
  std::string notes{};
};
// Whether the selection takes the certificate, and the notes of the first name note that matches.
Selected Select(const config::Store& selection, const certificates::Facts& facts);

// Whole-value, case-insensitive match of trimmed texts where each "*" stands for one or more
// characters other than "." and everything else only for itself.
bool MatchName(std::string_view pattern, std::string_view value);

// The configured template names (trimmed, in order, each name or OID once) that the certificate
// was issued from.
std::vector<std::string> TemplateAssignments(const std::vector<std::string>& template_names,
                                             const certificates::Facts& facts);

}  // namespace corvane::discovery
