/*
 * Turns a dashboard assignment into the ordered lines of text an administrator approves.
 * DescribeAssignment builds the list from top to bottom; single facts become one line each, while
 * lists go through Pack, which joins them behind a prefix and adds nothing for an empty list.
 * Template settings and note words of unbounded length are first cut by Pieces. The order of the
 * calls is the order on screen.
 */
#include "impact/assignment.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "config/deployment_window.h"
#include "impact/items.h"
#include "workflow/value.h"

namespace corvane::impact {

namespace {

// Long texts are shown in pieces of this many characters.
constexpr size_t kPieceCharacters = 300;

// `text` cut into pieces of kPieceCharacters characters, the last holding the rest; bytes are
// kept as they are (an invalid byte counts as one character).
std::vector<std::string> Pieces(std::string_view text) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    // Counts bytes while the loop counts characters, so a cut never falls inside a multi-byte
    // character: 301 two-byte characters give one piece of 600 bytes and one of 2. DecodeRune has
    // to report at least one byte for non-empty text, or the outer loop would not end.
    size_t bytes = 0;
    for (size_t count = 0; count < kPieceCharacters && bytes < text.size(); ++count) {
      size_t n = 0;
      base::DecodeRune(text.substr(bytes), n);
      bytes += n;
    }
    pieces.emplace_back(text.substr(0, bytes));
    text.remove_prefix(bytes);
  }
  return pieces;
}

void Append(std::vector<std::string>& lines, std::vector<std::string> more) {
  for (std::string& line : more) lines.push_back(std::move(line));
}

// Template settings: short NAME=VALUE texts packed, then every long value in numbered pieces.
void DescribeSettings(const json::Object& variables, std::vector<std::string>& lines) {
  // The pointers refer into `variables`, which must stay unchanged until the last loop is done.
  std::vector<const json::Member*> members;
  for (const json::Member& m : variables.members()) members.push_back(&m);
  // Sorting by key makes the text independent of the order in which the settings arrived; equal
  // keys would keep their given order.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  std::vector<std::string> short_settings;
  std::vector<std::string> piece_lines;
  for (const json::Member* m : members) {
    const std::string value = workflow::TextForm(workflow::FromJSON(m->value));
    std::string setting = m->key + "=" + value;
    // Name, equals sign and value count together: a 300-character value behind a 99-character name
    // makes 400 and stays short, behind a 100-character name it makes 401 and is listed by itself
    // as part 1 of 1.
    if (base::RuneCount(setting) <= ItemBudget) {
      short_settings.push_back(std::move(setting));
      continue;
    }
    std::vector<std::string> pieces = Pieces(value);
    for (size_t i = 0; i < pieces.size(); ++i) {
      piece_lines.push_back(fmt::format("Template setting {} (part {} of {}): {}", m->key, i + 1,
                                        pieces.size(), pieces[i]));
    }
  }
  // Packed settings come first, so a long value appears after them even when its name sorts
  // earlier.
  Append(lines, Pack("Template settings: ", short_settings, "; "));
  Append(lines, std::move(piece_lines));
}

}  // namespace

std::vector<std::string> DescribeAssignment(const std::vector<std::string>& kept_delegations,
                                            const assignments::Assignment& a) {
  const assignments::CertificateSpec& cert = a.certificate;
  std::vector<std::string> lines;
  // A certificate without a name shows its id in the quotes too.
  lines.push_back(fmt::format(
      "Approve dashboard assignment {} (revision {}) from the Corvane platform: create "
      "certificate {} (\"{}\") and a workflow from bundled template {} {}",
      a.id, a.revision, cert.id, cert.name.empty() ? cert.id : cert.name, a.template_.id,
      a.template_.version));
  Append(lines, Pack("Certificate names: ", cert.domains, ", "));
  Append(lines, Pack("IP addresses: ", cert.ip_addresses, ", "));
  lines.push_back(fmt::format(
      "Issuer: {}; key type {}; automatic renewal {}{}", a.issuer.String(),
      cert.EffectiveKeyType(), cert.AutoRenewEnabled() ? "true" : "false",
      cert.validity_days > 0 ? fmt::format(", validity {} days", cert.validity_days) : ""));
  for (const assignments::DNSDelegationRef& d : a.dns_delegations) {
    // Compared byte for byte: a kept "b.example" does not cover "B.example", which is then
    // described as getting a new credential.
    const bool kept = std::find(kept_delegations.begin(), kept_delegations.end(), d.domain) !=
                      kept_delegations.end();
    lines.push_back(fmt::format("DNS-01 delegation for {}: record {}, CNAME _acme-challenge.{} "
                                "\u2192 {}{}",
                                d.domain, d.id, d.domain, d.cname_target,
                                kept ? " (already delegated on this device; kept)"
                                     : " (credential issued by the Corvane platform for this "
                                       "agent)"));
  }
  DescribeSettings(a.variables, lines);
  lines.push_back(a.issue_now ? "Issue the certificate and run the workflow (install and bind) "
                                "immediately after approval"
                              : "Issuance and installation follow the renewal schedule");
  if (a.deployment_window) {
    lines.push_back("Install renewed certificates only in the deployment window " +
                    config::Describe(*a.deployment_window));
  }
  lines.push_back("Requested by " + (a.created_by.empty() ? "a dashboard user" : a.created_by) +
                  " in the Corvane dashboard");
  std::vector<std::string> words;
  // Splitting at white space and joining with single blanks removes line breaks, so a note cannot
  // start a line of its own among the lines to approve.
  for (std::string_view word : base::Fields(a.note)) {
    // A word of 301 characters becomes two words of 300 and 1, which Pack can place on separate
    // lines.
    for (std::string& piece : Pieces(word)) words.push_back(std::move(piece));
  }
  Append(lines, Pack("Note from the dashboard: ", words, " "));
  return lines;
}

}  // namespace corvane::impact
