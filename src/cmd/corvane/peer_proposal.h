// Dashboard proposals as the fake platform offers them to the agent peer (platform_agent_peer.h).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assignments/records.h"
#include "base/clock.h"
#include "base/json/bind.h"
#include "cmd/corvane/platform_agent_peer.h"
#include "testing/platform_routes.h"
#include "workflow/template.h"

namespace corvane::cli {

// The template every peer proposal uses: one of the catalog's, so the agent can judge it.
inline constexpr std::string_view kPeerProposalTemplate = "windows-machine-store";

// Revision `revision` of proposal `id` for the peer's organization, awaiting approval: the ACME
// certificate "asg-web" for example.org with account "le-prod" through kPeerProposalTemplate at
// its catalog version. Made at the real time: the service judges expiry by the host clock.
inline assignments::Assignment PeerProposal(std::string_view id, int64_t revision) {
  const base::Time now = base::SystemClock().Now();
  assignments::Assignment a;
  a.id = std::string(id);
  a.revision = revision;
  a.state = "awaiting_approval";
  a.organization_id = std::string(kPeerOrganizationID);
  for (const workflow::Template& t : workflow::Catalog()) {
    if (t.id == kPeerProposalTemplate) a.template_ = {.id = t.id, .version = t.version};
  }
  a.certificate = {.id = "asg-web", .domains = {"example.org"}};
  a.issuer = {.kind = "acme", .account_id = "le-prod"};
  a.created_at = now.Add(-base::kHour);
  a.expires_at = now.Add(base::kHour * 24);
  return a;
}

// The platform's list document offering `proposals` to the peer's organization, asking for no
// pause between polls.
inline std::string PeerProposalList(const std::vector<assignments::Assignment>& proposals) {
  std::vector<std::string> entries;
  for (const assignments::Assignment& a : proposals) entries.push_back(base::json::Marshal(a));
  return fmt::format(R"({{"organization_id":"{}","poll_interval_seconds":0,"assignments":{},)"
                     R"("renewal_requests":[]}})",
                     kPeerOrganizationID, corvane::testing::JSONArray(entries));
}

}  // namespace corvane::cli
