// Delegation discovery: completes and checks a DNS-01 delegation before the service saves it. The
// delegation API tells which subdomain the credential belongs to; from it and the API's host comes
// the CNAME destination ("CNAME target") at which the domain owner must point
// "_acme-challenge." + domain. The local command channel calls it when an operator adds, replaces
// or tests a delegation, and platform provisioning when the platform hands over a delegation
// credential.
//
// Nothing is stored or changed. Safe to call from any thread.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/secret_buffer.h"
#include "cloud/client.h"
#include "config/config.h"

namespace corvane::dns01 {

// Asks the delegation API (one GET with `key` as the API key, retries allowed) for the subdomain
// of the credential and returns `delegation` completed: id and api_base unchanged, domain
// normalised, cname_target the verified destination, normalised. A delegation API on the
// platform's own host fixes the destination (subdomain + "." + the platform's DNS-01 zone,
// replacing what the user entered); on any other host the user's cname_target is required, and
// must belong to the subdomain. `key` is only sent, never kept. On failure the returned error
// carries the text to show and the caller keeps its own input.
base::Result<config::Delegation> Discover(const base::Context& ctx, const cloud::Client& client,
                                          const config::Delegation& delegation,
                                          const base::SecretBuffer& key);

}  // namespace corvane::dns01
