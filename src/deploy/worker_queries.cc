/*
 * Puts questions about IIS sites, installed servers and certificate stores to the worker program
 * and checks what goes in and comes out. The two listing queries send a fixed JSON action through
 * runWorker and look at the exit code first, then at overflow, and parse last. The store calls
 * validate their arguments, build a NativeRequest and hand it to native, which brings its time
 * limit and error table with it. detectServers and cleanupWindowsStore take the worker call as a
 * parameter, and their capitalised counterparts supply the real one.
 */
#include "deploy/worker_queries.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "config/identifiers.h"

namespace corvane::deploy {
namespace {

namespace json = base::json;

// A view without a copy, so the characters must outlive the run. The callers pass string literals,
// which do.
std::span<const uint8_t> Text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Rejects blanks, line breaks and slashes, so a URL or a path is not taken for a host. The limit
// counts bytes.
bool ValidHost(std::string_view h) {
  return !h.empty() && h.size() <= 253 && base::ValidUTF8(h) &&
         h.find_first_of(" \t\r\n/\\") == std::string_view::npos;
}

// Exactly 40 hex digits, that is 20 bytes, in either case; separators such as spaces or colons
// fail.
bool Thumbprint(std::string_view t) {
  if (t.size() != 40) return false;
  for (char c : t) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Leaves installations, PKCS#12 and password unset, so the encoded request has "installations"
// null and no secret keys. An empty previous thumbprint drops out of the JSON as well.
NativeRequest StoreRequest(std::string_view action, std::string_view store,
                           std::string_view thumbprint, std::string_view previous) {
  NativeRequest r;
  r.Action = std::string(action);
  r.Output.kind = "windows";
  r.Output.store_name = std::string(store);
  r.Thumbprint = std::string(thumbprint);
  r.PreviousThumbprint = std::string(previous);
  return r;
}

}  // namespace

const json::Table<IISSite>& IISSite::JsonTable() {
  static const json::Table<IISSite> t{json::Field("id", &IISSite::id),
                                      json::Field("name", &IISSite::name),
                                      json::Field("hosts", &IISSite::hosts)};
  return t;
}

// One bad entry rejects the whole list, so callers never work with a partial one. An empty list of
// sites is valid, as is a site without hosts.
base::Result<std::vector<IISSite>> decodeIISSites(std::string_view data) {
  std::vector<IISSite> sites;
  if (!json::strictDecode(data, sites, kMaxWorkerListing, json::kCollectionLimit, true)) {
    return base::Fail("IIS site list is invalid");
  }
  for (const IISSite& s : sites) {
    bool ok = s.id > 0 && !s.name.empty() && s.name.size() <= 256 && base::ValidUTF8(s.name) &&
              s.hosts.size() <= 256;
    for (const std::string& h : s.hosts) ok = ok && ValidHost(h);
    if (!ok) return base::Fail("IIS site list is invalid");
  }
  return sites;
}

base::Result<std::vector<IISSite>> IISSites(const base::Context& ctx) {
  auto [limited, cancel] = base::WithTimeout(ctx, kWorkerLimit);
  auto outcome = runWorker(limited, Text(R"({"action":"iis-sites"})"), kMaxWorkerListing);
  cancel();
  if (!outcome) return base::Fail(outcome.error());
  // Has to precede the general test below, which would otherwise swallow code 21 and hide the
  // sentinel. A missing code equals neither 21 nor 0 and ends in the general message.
  if (outcome->code == 21) return base::Fail(ErrIISUnavailable);
  if (outcome->code != 0) {
    return base::Fail("IIS sites could not be read; verify IIS management components are installed");
  }
  // Tested before decoding: a list cut at the limit would otherwise be reported as invalid instead
  // of too large.
  if (outcome->overflow) return base::Fail("IIS site list exceeds agent limits");
  return decodeIISSites(outcome->output);
}

// Sets no time limit of its own; detectServers passes in a context that has one.
base::Result<std::string> runServersWorker(const base::Context& ctx) {
  auto outcome = runWorker(ctx, Text(R"({"action":"servers"})"), kMaxWorkerListing);
  if (!outcome) return base::Fail(outcome.error());
  if (!outcome->code) {
    return base::Fail(fmt::format(
        "servers could not be detected: the Windows installation worker could not start ({})",
        kWorkerName));
  }
  if (*outcome->code == 20) {
    return base::Fail("server detection requires the service's administrator identity");
  }
  if (*outcome->code != 0) {
    return base::Fail(fmt::format(
        "servers could not be detected (worker code {}); verify the installed components",
        *outcome->code));
  }
  if (outcome->overflow) return base::Fail("server detection result exceeds agent limits");
  return std::move(outcome->output);
}

// The time limit covers the run alone, since decoding starts after the worker has finished.
base::Result<serverdetect::Result> detectServers(const base::Context& ctx,
                                                 const ServersRunner& run) {
  auto [limited, cancel] = base::WithTimeout(ctx, kWorkerLimit);
  auto bytes = run(limited);
  cancel();
  if (!bytes) return base::Fail(bytes.error());
  return serverdetect::DecodeWindowsResult(*bytes);
}

base::Result<serverdetect::Result> DetectServers(const base::Context& ctx) {
  return detectServers(ctx, runServersWorker);
}

// Bad arguments fail here without starting a worker.
base::Status VerifyWindowsStore(const base::Context& ctx, std::string_view storeName,
                                std::string_view thumbprint) {
  if (!config::ValidWindowsDeploymentStore(storeName)) {
    return base::Fail("invalid Windows deployment store");
  }
  if (!Thumbprint(thumbprint)) return base::Fail("invalid replacement certificate thumbprint");
  return native(ctx, StoreRequest("store-check", storeName, thumbprint, ""));
}

// Chooses between a plain check and a removal. Both thumbprints are validated first, with an empty
// previous one allowed.
base::Status cleanupWindowsStore(const base::Context& ctx, std::string_view storeName,
                                 std::string_view thumbprint, std::string_view previousThumbprint,
                                 const NativeCall& call) {
  if (!config::ValidWindowsDeploymentStore(storeName)) {
    return base::Fail("invalid Windows deployment store");
  }
  if (!Thumbprint(thumbprint) || (!previousThumbprint.empty() && !Thumbprint(previousThumbprint))) {
    return base::Fail("invalid certificate cleanup thumbprint");
  }
  // Hex case carries no meaning, so "AB…" and "ab…" are the same certificate. Comparing them
  // exactly would send a clean-up that names the certificate to be kept as the one to remove.
  if (previousThumbprint.empty() || base::EqualFoldASCII(previousThumbprint, thumbprint)) {
    return call(ctx, StoreRequest("store-check", storeName, thumbprint, ""));
  }
  return call(ctx, StoreRequest("store-cleanup", storeName, thumbprint, previousThumbprint));
}

base::Status CleanupWindowsStore(const base::Context& ctx, std::string_view storeName,
                                 std::string_view thumbprint, std::string_view previousThumbprint) {
  return cleanupWindowsStore(ctx, storeName, thumbprint, previousThumbprint, native);
}

}  // namespace corvane::deploy
