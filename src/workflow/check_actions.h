// The built-in read-only check kinds: a TCP port answers, an HTTP(S) endpoint answers with the
// expected status and text, the certificate an endpoint or a file presents, and comparisons of
// thumbprints, expiry dates and names. Each constructor answers one stateless kind that serves
// every run at once; what a kind is given (client factory, probe options, clock) must outlive it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "certificates/facts.h"
#include "discovery/files.h"
#include "platform/http_client.h"
#include "workflow/action.h"

namespace corvane::workflow {

// The most body bytes an HTTP check accepts.
inline constexpr size_t kHttpCheckBodyLimit = 65536;

// Makes the client of one HTTP check.
using HttpClientFactory = std::function<base::Result<std::unique_ptr<platform::HttpClient>>()>;

// The health check's own client: the system trust store, plain http allowed, no redirect
// followed, 30 seconds for the whole request, proxies named by the environment.
base::Result<std::unique_ptr<platform::HttpClient>> healthCheckClient();

std::shared_ptr<const Action> tcpAction();
std::shared_ptr<const Action> httpAction(HttpClientFactory clients = healthCheckClient);

// The twelve certificate outputs of the inspection kinds, in order; a fresh list on every call.
std::vector<Field> certificateFields();
// The twelve certificate outputs of `facts`; daysRemaining counts from `now`.
Map facts(const certificates::Facts& facts, base::Time now);

// `options` also gives the clock of observedAt and daysRemaining.
std::shared_ptr<const Action> inspectEndpointAction(discovery::ProbeOptions options = {});
std::shared_ptr<const Action> inspectFileAction(discovery::ProbeOptions options = {});
std::shared_ptr<const Action> compareAction();

}  // namespace corvane::workflow
