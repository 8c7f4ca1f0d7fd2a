/*
 * Lists the certificates of a Windows certificate store, keeps those a filter accepts and turns
 * them into Observation rows, with a locally built chain for those that are not CAs. Store and
 * StoreTemplateMatches both run through enumerateStore and differ in the filter they pass: Select
 * for configured names and notes, TemplateAssignments for template names. Rows and an error can
 * come back together, so callers may get a partial result along with the reason it stopped.
 */
#include "discovery/stores.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>

#include "base/strings.h"
#include "certificates/certificate.h"
#include "discovery/internal.h"
#include "platform/cert_store.h"
#include "platform/tls_probe.h"

namespace corvane::discovery {
namespace {

constexpr std::string_view kStoreDiscoveryKind = "windows_cert_store";
// Replaces kStoreDiscoveryKind on the copies that StoreTemplateMatches makes.
constexpr std::string_view kTemplateDiscoveryKind = "adcs_template";

// False for an empty list of names, whatever the pattern.
bool AnyNameMatches(std::string_view pattern, const std::vector<std::string_view>& names) {
  return std::ranges::any_of(names, [&](std::string_view n) { return MatchName(pattern, n); });
}

}  // namespace

// Matches the whole value, ignoring case and surrounding white space, by tracking every reachable
// position at once instead of backtracking. Since "*" needs at least one character and stops at a
// dot, "*.example.com" matches "a.example.com" but neither "example.com" nor "a.b.example.com". An
// empty pattern matches only an empty value.
bool MatchName(std::string_view pattern_text, std::string_view value_text) {
  const std::string pattern = base::ToLowerUnicode(base::TrimSpace(pattern_text));
  const std::string value = base::ToLowerUnicode(base::TrimSpace(value_text));
  // reach[j]: the pattern read so far can cover exactly value[0, j).
  std::vector<char> reach(value.size() + 1, 0);
  reach[0] = 1;
  for (const char p : pattern) {
    std::vector<char> next(value.size() + 1, 0);
    if (p == '*') {
      // One or more characters other than ".", starting at any reachable position.
      for (size_t j = 0; j < value.size(); ++j) {
        // reach[j] starts a run and next[j] extends one, so j must go upwards. For "a*" against
        // "abc", "a" reaches 1; the star then sets next[2] from reach[1] and next[3] from next[2],
        // which is a match.
        if (value[j] == '.' || !(reach[j] || next[j])) continue;
        next[j + 1] = 1;
      }
    } else {
      for (size_t j = 0; j < value.size(); ++j) {
        if (reach[j] && value[j] == p) next[j + 1] = 1;
      }
    }
    reach = std::move(next);
  }
  return reach[value.size()] != 0;
}

// Gives one spelling per OID by dropping leading zeros, so "1.03.6" becomes "1.3.6". Callers also
// use the empty result to tell a template name from an OID.
std::optional<std::string> normalizedOID(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  std::string out;
  size_t parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = trimmed.find('.', start);
    const std::string_view part =
        trimmed.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part covers blank text, a doubled dot and a leading or trailing dot.
    if (part.empty() || !base::AllDigits(part)) return std::nullopt;
    uint64_t value = 0;
    for (const char c : part) {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      // Checked after every digit, so value is below 2^32 before each multiplication and the
      // 64-bit arithmetic cannot overflow.
      if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    if (parts++ > 0) out.push_back('.');
    out += std::to_string(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts < 2) return std::nullopt;
  return out;
}

// Returns the configured entries that fit the certificate, in configured order and spelling,
// trimmed. An entry that reads as an OID is compared only with the certificate's OID, any other
// only with its name. Entries equal after normalization count once: of "1.3.6" and "1.3.06" only
// the first is returned.
std::vector<std::string> TemplateAssignments(const std::vector<std::string>& template_names,
                                             const certificates::Facts& facts) {
  const std::optional<std::string> certificate_oid = normalizedOID(facts.TemplateOID);
  const std::string certificate_name = base::ToLowerUnicode(facts.TemplateName);
  std::vector<std::string> matched;
  std::set<std::string> keys;
  for (const std::string& configured : template_names) {
    const std::string_view name = base::TrimSpace(configured);
    if (name.empty()) continue;
    std::string key;
    if (std::optional<std::string> oid = normalizedOID(name)) {
      if (!certificate_oid || *certificate_oid != *oid) continue;
      key = "oid:" + *oid;
    } else {
      const std::string lower = base::ToLowerUnicode(name);
      if (lower != certificate_name) continue;
      key = "name:" + lower;
    }
    if (keys.insert(std::move(key)).second) matched.emplace_back(name);
  }
  return matched;
}

// The template is a gate that comes before the names; a blank one lets every certificate through.
// Otherwise it must equal the certificate's template OID or name, ignoring case.
Selected Select(const config::Store& selection, const certificates::Facts& facts) {
  const std::string wanted = base::ToLowerUnicode(base::TrimSpace(selection.template_name));
  if (!wanted.empty() && wanted != base::ToLowerUnicode(facts.TemplateOID) &&
      wanted != base::ToLowerUnicode(facts.TemplateName)) {
    return {};
  }
  // Views into facts, used only within this call. Empty names are left out because a blank pattern
  // would match them.
  std::vector<std::string_view> names;
  if (!facts.Subject.empty()) names.push_back(facts.Subject);
  for (const std::string& san : facts.SANs) {
    if (!san.empty()) names.push_back(san);
  }
  Selected out;
  // No configured patterns means every certificate passes; with patterns, one that has neither
  // subject nor SANs is never selected.
  out.selected = selection.names.empty() ||
                 std::ranges::any_of(selection.names, [&](const std::string& pattern) {
                   return AnyNameMatches(pattern, names);
                 });
  if (!out.selected) return out;
  // The first matching entry wins and notes are not merged, so the configured order matters.
  for (const config::NameNote& note : selection.notes) {
    if (AnyNameMatches(note.pattern, names)) {
      out.notes = note.notes;
      break;
    }
  }
  return out;
}

std::optional<std::vector<std::vector<uint8_t>>> cachedStoreChain(
    const platform::LocalChainBuilder& builder, std::span<const uint8_t> leaf) {
  return builder.Build(leaf);
}

// Works in two passes: read the raw certificates, then parse, filter and build rows. Failures
// before the first pass return no rows; cancellation or the read limit during it still lets the
// second pass report what was read.
StoreRows enumerateStore(const base::Context& ctx, std::string_view location,
                         std::string_view store_name, const StoreFilter& filter,
                         const ProbeOptions& options) {
  StoreRows out;
  platform::CertStoreLocation where;
  if (location == "LocalMachine") {
    where = platform::CertStoreLocation::kLocalMachine;
  } else if (location == "CurrentUser") {
    where = platform::CertStoreLocation::kCurrentUser;
  } else {
    out.error = base::Fail(kErrUnknownStoreLocation);
    return out;
  }
  base::Result<platform::CertStore> store = platform::CertStore::Open(
      where, store_name, platform::CertStore::Access::kRead, options.stores);
  // A store that does not exist gives the same error as one that cannot be opened.
  if (!store || !store->Exists()) {
    out.error = base::Fail(kErrStoreUnavailable);
    return out;
  }
  base::Result<std::vector<std::string>> thumbprints = store->Thumbprints();
  if (!thumbprints) {
    out.error = base::Fail(kErrStoreEnumerationFailed);
    return out;
  }

  // Every certificate is read first, so the chains of the kept ones can be built against the
  // whole store, parsed once. What ends the walk early is kept for after the rows of what was read.
  std::vector<std::vector<uint8_t>> certificates;
  base::Status ended;
  // Step i reads the i-th certificate, or finds the end when i equals the count; the step after
  // the last certificate allowed is never taken, so a store of exactly that many still ends on
  // the limit.
  for (size_t i = 0;; ++i) {
    if (ctx.Done()) {
      ended = ctx.Err();
      break;
    }
    if (i == kMaxStoreCertificates) {
      ended = base::Fail(kErrStoreEnumerationLimit);
      break;
    }
    if (i == thumbprints->size()) break;
    // A certificate removed meanwhile, unreadable or oversized is passed over.
    base::Result<std::optional<platform::StoredCertificate>> found = store->Find((*thumbprints)[i]);
    if (found && *found && !(*found)->der.empty()) certificates.push_back(std::move((*found)->der));
  }

  std::optional<platform::LocalChainBuilder> chains;
  const std::string row_location = std::string(location) + "\\" + std::string(store_name);
  for (const std::vector<uint8_t>& der : certificates) {
    base::Result<certificates::Certificate> parsed = certificates::Certificate::FromDER(der);
    // Skipped as a row, but its bytes stay in the list handed to the chain builder.
    if (!parsed) continue;
    certificates::Facts facts = certificates::From(*parsed);
    facts.DiscoveryKind = kStoreDiscoveryKind;
    // The filter sees the facts with DiscoveryKind set but before Source and Location are filled
    // in.
    StoreFilterResult decision = filter(facts);
    if (!decision.keep) continue;
    facts.Source = "local_store";
    facts.Location = row_location;
    Observation row;
    // Read before facts is moved into the row.
    const bool is_ca = facts.IsCA;
    row.certificate = std::move(facts);
    if (!is_ca) {
      // Created at the first kept certificate that is not a CA, then reused, so a store without
      // one never pays for it.
      if (!chains) chains.emplace(certificates, options.stores);
      // Without a chain the row is still reported, with chain_der left as it was.
      if (auto chain = cachedStoreChain(*chains, der)) row.chain_der = std::move(*chain);
    }
    row.location = row_location;
    row.notes = std::move(decision.notes);
    row.observed_at = options.clock->Now();
    out.rows.push_back(std::move(row));
    // Tested after the push, so reaching exactly this many rows reports the limit even if no
    // certificates remain, and takes precedence over whatever ended the first pass.
    if (out.rows.size() == kMaxStoreRows) {
      out.error = base::Fail(kErrStoreResultLimit);
      return out;
    }
  }
  out.error = std::move(ended);
  return out;
}

StoreRows Store(const base::Context& ctx, const config::Store& selection,
                const ProbeOptions& options) {
  return enumerateStore(
      ctx, selection.location, selection.name,
      [&](const certificates::Facts& facts) {
        Selected s = Select(selection, facts);
        return StoreFilterResult{.keep = s.selected, .notes = std::move(s.notes)};
      },
      options);
}

// A certificate yields one row per matching entry: if both its template's OID and name are
// configured, it appears twice. The row limit in enumerateStore counts certificates before this
// expansion.
StoreRows StoreTemplateMatches(const base::Context& ctx, std::string_view location,
                               std::string_view store_name,
                               const std::vector<std::string>& template_names,
                               const ProbeOptions& options) {
  StoreRows kept = enumerateStore(
      ctx, location, store_name,
      [&](const certificates::Facts& facts) {
        return StoreFilterResult{.keep = !TemplateAssignments(template_names, facts).empty()};
      },
      options);
  StoreRows out;
  out.error = std::move(kept.error);
  for (Observation& row : kept.rows) {
    // Never empty here, since the filter kept the row by the same test; enumerateStore sets
    // certificate on each row, so the dereference holds.
    const std::vector<std::string> names = TemplateAssignments(template_names, *row.certificate);
    for (const std::string& name : names) {
      Observation copy = row;
      copy.certificate->DiscoveryKind = kTemplateDiscoveryKind;
      copy.certificate->AdcsTemplateName = name;
      out.rows.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace corvane::discovery
