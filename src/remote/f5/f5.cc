/*
 * Deploys a certificate to a BIG-IP over its REST interface in one logged-in session. Deploy logs
 * in, looks the certificate up by name, uploads and installs the files when it is absent, points
 * the client SSL profile at it if one is named, then reads the certificate and the profile back.
 * The token login puts on the session authenticates the later requests. Exit guards remove the
 * uploads and then the token on each way out after login, so their order of declaration matters.
 */
#include "remote/f5/f5.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "remote/answer.h"
#include "remote/body.h"
#include "remote/escape.h"
#include "remote/options.h"
#include "remote/session.h"

namespace corvane::remote::f5 {
namespace {

// Limit handed to ObjectName for the base name; Deploy appends up to 10 more characters after it,
// with "-chain.crt".
constexpr int kNameLimit = 110;
constexpr std::string_view kDownloads = "/var/config/rest/downloads/";

// iControl addresses an object by its full path with "~" for "/": partition "Common" and profile
// "web" give "~Common~web". The parts are escaped separately, so a "/" inside one becomes "%2F".
std::string profilePath(std::string_view partition, std::string_view profile) {
  return "/mgmt/tm/ltm/profile/client-ssl/~" + PathEscape(partition) + "~" + PathEscape(profile);
}

// The certificate's fingerprint at `path`, "" when absent.
base::Result<std::string> fingerprint(const base::Context& ctx, Session& session,
                                      const std::string& path) {
  auto r = session.Do(ctx, "BIG-IP certificate lookup", "GET", path);
  if (!r) {
    // A 404 is a normal answer, returned as an empty string, so callers can tell an absent
    // certificate from a failed lookup.
    if (IsStatus(r.error(), 404)) return std::string();
    return base::Fail(r.error());
  }
  auto doc = ReadJSON(r->Text());
  r->Clear();
  if (!doc) return base::Fail("BIG-IP certificate lookup: the answer is not iControl JSON");
  const std::string fp = MemberText(&*doc, "fingerprint");
  if (!fp.starts_with("SHA256/")) {
    return base::Fail(
        base::Errorf("BIG-IP certificate lookup: unexpected fingerprint {}", base::Quote(fp)));
  }
  // Brings the device's form to the lower-case hex that Deploy compares with FingerprintSHA256:
  // "SHA256/AB:0C" loses its 7-character prefix and the colons and becomes "ab0c".
  std::string hex;
  for (char c : fp.substr(7)) {
    if (c != ':') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex;
}

// Logs in and puts the token on the session; the returned function deletes it.
base::Result<std::function<void()>> login(const base::Context& ctx, const Request& request) {
  Session& session = *request.Session;
  JSONBody body;
  body.Secret("username", request.Credential->Username.span())
      .Secret("password", request.Credential->Password.span())
      .Text("loginProviderName", "tmos");
  HeaderMap header = JSONHeader();
  auto r = session.Do(ctx, "BIG-IP login", "POST", "/mgmt/shared/authn/login", &header,
                      body.Bytes());
  // Wiped before the result is checked, so the password leaves the body on the error path too.
  body.Clear();
  if (!r) return base::Fail(r.error());
  auto doc = ReadJSON(r->Text());
  std::string raw;
  if (doc) {
    if (const auto* token = Member(Member(&*doc, "token"), "token")) raw = RawJSON(r->Text(), *token);
  }
  r->Clear();
  base::SecretBuffer token = TokenFromRaw(raw);
  if (token.empty()) return base::Fail("BIG-IP login: the answer carries no token");
  // Registered before the token is first sent, so that the redactor knows it when later requests
  // fail.
  session.Redactor().Add(token.span());
  session.Header.Set("X-F5-Auth-Token", token.Clone());
  // Logging out must still work after the deployment's own context was cancelled.
  const base::Context closing = base::WithoutCancel(ctx);
  // std::function needs a copyable callable, so the move-only buffer sits behind a shared_ptr. The
  // session is captured by reference and must outlive the returned function.
  return std::function<void()>([&session, closing, token = std::make_shared<base::SecretBuffer>(
                                                        std::move(token))] {
    auto out = session.Do(closing, "BIG-IP logout", "DELETE",
                          "/mgmt/shared/authz/tokens/" + PathEscape(token->view()));
    if (out) out->Clear();
    // Dropped only after the DELETE, which itself needs the token for authentication, and whether
    // or not that request succeeded.
    session.Header.Delete("X-F5-Auth-Token");
  });
}

// Reads the profile back and compares the `cert` of its first certKeyChain entry with the full
// path, such as "/Common/shop.crt". A missing, empty or non-array list leaves `found` empty and
// fails in the same way as another certificate.
base::Status checkProfile(const base::Context& ctx, Session& session, std::string_view partition,
                          std::string_view profile, std::string_view cert) {
  auto r = session.Do(ctx, "BIG-IP client SSL profile check", "GET",
                      profilePath(partition, profile));
  if (!r) return base::Fail(r.error());
  auto doc = ReadJSON(r->Text());
  r->Clear();
  std::string found;
  if (doc) {
    const auto* chain = Member(&*doc, "certKeyChain");
    if (chain != nullptr && chain->is_array() && !chain->items().empty()) {
      found = MemberText(&chain->items()[0], "cert");
    }
  }
  if (!doc || found != cert) {
    return base::Fail(base::Errorf("BIG-IP client SSL profile check: /{}/{} does not use {}",
                                   partition, profile, cert));
  }
  return base::Ok();
}

}  // namespace

base::Status Driver::CheckOptions(const Options& options) const {
  if (auto ok = CheckOptionKeys(options, {"partition", "certificate_name", "client_ssl_profile"});
      !ok) {
    return ok;
  }
  for (std::string_view key : {"partition", "client_ssl_profile"}) {
    const std::string v = OptionText(options, key);
    // A value that still holds "${" cannot be judged yet and passes; an empty one means the option
    // was not given. `certificate_name` has only its key checked here.
    if (!v.empty() && Literal(v) && !ValidName(v, 120)) {
      return base::Fail(base::Errorf(
          "option {} must be a BIG-IP object name (letters, digits, . _ -)", key));
    }
  }
  return base::Ok();
}

base::Status Driver::Deploy(const base::Context& ctx, const Request& request,
                            Result& result) const {
  // Repeated at deployment, because a value that held a "${" reference passed the earlier check
  // unjudged.
  if (auto ok = CheckOptions(request.Options); !ok) return ok;
  Session& session = *request.Session;
  const Certificate& cert = *request.Certificate;
  std::string partition = OptionText(request.Options, "partition");
  if (partition.empty()) partition = "Common";
  const std::string profile = OptionText(request.Options, "client_ssl_profile");
  const std::string base =
      ObjectName(OptionText(request.Options, "certificate_name"), cert, kNameLimit);
  const std::string full = "/" + partition + "/" + base + ".crt";
  const std::string lookup =
      "/mgmt/tm/sys/crypto/cert/~" + PathEscape(partition) + "~" + PathEscape(base + ".crt");
  // Set before the first request, so a failed deployment still reports which object it was about.
  result.Object = full;

  auto logout = login(ctx, request);
  if (!logout) return base::Fail(logout.error());
  OnExit close_session(*logout);

  auto installed = fingerprint(ctx, session, lookup);
  if (!installed) return base::Fail(installed.error());

  std::vector<std::string> uploaded;
  const base::Context closing = base::WithoutCancel(ctx);
  // Declared after close_session, so it runs first: the files go before the token.
  OnExit cleanup([&] {
    // Runs over the names recorded so far, and does nothing if no upload was made. The answers are
    // only wiped: a failed removal does not change the status Deploy returns.
    for (const auto& name : uploaded) {
      JSONBody body;
      body.Text("command", "run").Text("utilCmdArgs", std::string(kDownloads) + name);
      HeaderMap header = JSONHeader();
      auto r = session.Do(closing, "BIG-IP upload cleanup", "POST", "/mgmt/tm/util/unix-rm",
                          &header, body.Bytes());
      if (r) r->Clear();
    }
  });

  // Three cases: no certificate under this name means upload and install; the same fingerprint
  // skips straight to the binding, which makes a repeated deployment cheap; a different one is an
  // error, so an existing object is not overwritten.
  if (installed->empty()) {
    struct File {
      std::string name;
      std::string kind;
      std::span<const uint8_t> content;
    };
    // `kind` picks the install endpoint, crypto/key or crypto/cert; the chain is installed as a
    // "cert" as well. The spans point into the caller's certificate and copy nothing.
    std::vector<File> files = {{base + ".key", "key", cert.PrivateKeyPEM.span()},
                               {base + ".crt", "cert", Bytes(cert.CertificatePEM)}};
    if (!cert.ChainPEM.empty()) files.push_back({base + "-chain.crt", "cert", Bytes(cert.ChainPEM)});
    for (const auto& f : files) {
      // The whole file goes in one request. The range is zero-based with an inclusive end, so 1200
      // bytes are "0-1199/1200".
      HeaderMap header{{"Content-Type", "application/octet-stream"},
                       {"Content-Range", fmt::format("0-{}/{}", f.content.size() - 1,
                                                     f.content.size())}};
      auto r = session.Do(ctx, "BIG-IP upload of " + f.name, "POST",
                          "/mgmt/shared/file-transfer/uploads/" + PathEscape(f.name), &header,
                          f.content);
      if (!r) return base::Fail(r.error());
      r->Clear();
      // Recorded before any install starts, so a failing install still has all the uploaded files
      // removed.
      uploaded.push_back(f.name);
    }
    for (const auto& f : files) {
      JSONBody body;
      body.Text("command", "install")
          .Text("name", f.name)
          .Text("partition", partition)
          .Text("from-local-file", std::string(kDownloads) + f.name);
      HeaderMap header = JSONHeader();
      auto r = session.Do(ctx, "BIG-IP install of " + f.name, "POST",
                          "/mgmt/tm/sys/crypto/" + f.kind, &header, body.Bytes());
      body.Clear();
      if (!r) return base::Fail(r.error());
      r->Clear();
    }
  } else if (*installed != cert.FingerprintSHA256) {
    return base::Fail(base::Errorf(
        "BIG-IP already holds a different certificate named {}; choose another certificate name",
        full));
  }

  if (!profile.empty()) {
    JSONBody entry;
    entry.Text("name", "default")
        .Text("cert", "/" + partition + "/" + base + ".crt")
        .Text("key", "/" + partition + "/" + base + ".key");
    if (!cert.ChainPEM.empty()) entry.Text("chain", "/" + partition + "/" + base + "-chain.crt");
    // Wraps the single entry in brackets and parses it again, because the body takes the list as a
    // JSON value: [{"name":"default","cert":"/Common/x.crt",...}].
    std::string list = "[" + std::string(entry.View()) + "]";
    entry.Clear();
    auto list_value = ReadJSON(list);
    JSONBody body;
    body.Value("certKeyChain", *list_value);
    HeaderMap header = JSONHeader();
    auto r = session.Do(ctx, "BIG-IP client SSL profile update", "PATCH",
                        profilePath(partition, profile), &header, body.Bytes());
    body.Clear();
    if (!r) return base::Fail(r.error());
    r->Clear();
    // Set only once the device accepted the update; it stays set if a later check fails.
    result.Bound = "client SSL profile /" + partition + "/" + profile;
  }

  // Asks the device again even when nothing was uploaded, so the result rests on what it holds
  // now.
  auto actual = fingerprint(ctx, session, lookup);
  if (!actual) return base::Fail(actual.error());
  if (actual->empty()) {
    return base::Fail(
        base::Errorf("BIG-IP does not list certificate {} after the install", full));
  }
  if (auto ok = Verify(result, cert, *actual); !ok) return ok;
  // Comes after Verify, so a wrong binding is reported with the certificate's own verification
  // already in the result.
  if (!profile.empty()) return checkProfile(ctx, session, partition, profile, full);
  return base::Ok();
}

}  // namespace corvane::remote::f5
