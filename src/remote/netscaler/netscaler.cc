/*
 * Uploads a certificate and its key as files to a NetScaler over the NITRO API, points a
 * certificate-key pair at them and reads both back. Login comes first: it puts the session cookie
 * on the Session's own header, which the later requests rely on, and returns the logout as a
 * closure that a scope guard runs when Deploy ends. The file names depend on the certificate while
 * the pair keeps its configured name, so a renewal uploads new files and then moves the pair over
 * to them.
 */
#include "remote/netscaler/netscaler.h"

#include <algorithm>
#include <memory>

#include "base/base64.h"
#include "base/format.h"
#include "remote/answer.h"
#include "remote/body.h"
#include "remote/escape.h"
#include "remote/options.h"
#include "remote/session.h"

namespace corvane::remote::netscaler {
namespace {

// Bounds the base name only. The suffix .crt or .key adds four characters, which makes file names
// of up to 114.
constexpr int kNameLimit = 110;
constexpr std::string_view kLocation = "/nsconfig/ssl/";

// Returns the logout instead of leaving it to the caller to build. The closure refers to the
// session, which must therefore outlive it.
base::Result<std::function<void()>> login(const base::Context& ctx, const Request& request) {
  Session& session = *request.Session;
  JSONBody inner;
  inner.Secret("username", request.Credential->Username.span())
      .Secret("password", request.Credential->Password.span());
  JSONBody body;
  body.Object("login", inner);
  HeaderMap header = JSONHeader();
  auto r = session.Do(ctx, "NetScaler login", "POST", "/nitro/v1/config/login", &header,
                      body.Bytes());
  body.Clear();
  if (!r) return base::Fail(r.error());
  auto doc = ReadJSON(r->Text());
  std::string raw;
  if (doc) {
    // The raw value is cut out of the answer's text, so this has to happen before the answer is
    // cleared below.
    if (const auto* id = Member(&*doc, "sessionid")) raw = RawJSON(r->Text(), *id);
  }
  r->Clear();
  base::SecretBuffer id = TokenFromRaw(raw);
  if (id.empty()) return base::Fail("NetScaler login: the answer carries no session");
  // The redactor learns the session token before the first request that carries it.
  session.Redactor().Add(id.span());
  base::SecretBuffer cookie;
  cookie.Append(std::string_view("NITRO_AUTH_TOKEN="));
  cookie.Append(id.span());
  id.Clear();
  session.Header.Set("Cookie", std::move(cookie));
  // The logout must still go out when the deployment was cancelled, or the session would stay open
  // on the device.
  const base::Context closing = base::WithoutCancel(ctx);
  return std::function<void()>([&session, closing] {
    HeaderMap header = JSONHeader();
    auto out = session.Do(closing, "NetScaler logout", "POST", "/nitro/v1/config/logout", &header,
                          Bytes(R"({"logout":{}})"));
    if (out) out->Clear();
    // The cookie is removed whether or not the logout succeeded, and a failed logout is not
    // reported.
    session.Header.Delete("Cookie");
  });
}

// Returns the fingerprint of the stored certificate file, or "" when the file is absent. A file
// that exists but is not base64 is an error, so it is not mistaken for a missing one.
base::Result<std::string> fileFingerprint(const base::Context& ctx, Session& session,
                                          const std::string& name) {
  auto r = session.Do(ctx, "NetScaler file lookup", "GET",
                      "/nitro/v1/config/systemfile?args=filename:" + QueryEscape(name) +
                          ",filelocation:" + QueryEscape(kLocation));
  if (!r) {
    if (IsStatus(r.error(), 404)) return std::string();
    return base::Fail(r.error());
  }
  auto doc = ReadJSON(r->Text());
  r->Clear();
  if (!doc) return std::string();
  const base::json::Value* files = Member(&*doc, "systemfile");
  if (files == nullptr || !files->is_array() || files->items().empty()) return std::string();
  auto content = base::DecodeBase64(MemberText(&files->items()[0], "filecontent"),
                                    base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
  if (!content) return base::Fail("NetScaler file lookup: the file content is not base64");
  return FingerprintPEM(content->view());
}

// Returns the name of the certificate file the pair uses, or "" when there is no such pair. An
// answer of the wrong shape is an error here, since "" would make Deploy add a pair that may
// already exist.
base::Result<std::string> certKeyFile(const base::Context& ctx, Session& session,
                                      const std::string& certkey) {
  auto r = session.Do(ctx, "NetScaler certificate-key pair lookup", "GET",
                      "/nitro/v1/config/sslcertkey/" + PathEscape(certkey));
  if (!r) {
    if (IsStatus(r.error(), 404)) return std::string();
    return base::Fail(r.error());
  }
  auto doc = ReadJSON(r->Text());
  r->Clear();
  const base::json::Value* pairs = doc ? Member(&*doc, "sslcertkey") : nullptr;
  if (pairs == nullptr || !pairs->is_array() || pairs->items().empty()) {
    return base::Fail("NetScaler certificate-key pair lookup: the answer is not NITRO JSON");
  }
  return MemberText(&pairs->items()[0], "cert");
}

}  // namespace

base::Status Driver::CheckOptions(const Options& options) const {
  if (auto ok = CheckOptionKeys(options, {"certkey_name", "save_config"}); !ok) return ok;
  const std::string certkey = OptionText(options, "certkey_name");
  if (certkey.empty()) return base::Fail("option certkey_name is required");
  // The limit of 31 concerns the pair's name, which goes to the device as written. The file names
  // have their own, longer limit.
  if (Literal(certkey) && !ValidName(certkey, 31)) {
    return base::Fail(
        "option certkey_name must be a certificate-key pair name (letters, digits, _ . -)");
  }
  return CheckChoiceOption(options, "save_config", {"yes", "no"});
}

base::Status Driver::Deploy(const base::Context& ctx, const Request& request,
                            Result& result) const {
  if (auto ok = CheckOptions(request.Options); !ok) return ok;
  Session& session = *request.Session;
  const Certificate& cert = *request.Certificate;
  const std::string certkey = OptionText(request.Options, "certkey_name");
  // Saving is the default: a missing option counts as yes.
  const bool save = OptionText(request.Options, "save_config") != "no";
  const std::string base = ObjectName(certkey, cert, kNameLimit);
  const std::string certFile = base + ".crt";
  const std::string keyFile = base + ".key";
  result.Object = certkey;

  auto logout = login(ctx, request);
  if (!logout) return base::Fail(logout.error());
  // From here on each return logs out, including the error paths.
  OnExit close_session(*logout);

  auto present = fileFingerprint(ctx, session, certFile);
  if (!present) return base::Fail(present.error());
  // A file with the same fingerprint falls through and skips both uploads; a different one stops
  // the run before anything is written.
  if (!present->empty() && *present != cert.FingerprintSHA256) {
    return base::Fail(base::Errorf("NetScaler already holds a different certificate file {}{}",
                                   kLocation, certFile));
  }
  if (present->empty()) {
    base::SecretBuffer joined;
    joined.Append(cert.CertificatePEM);
    joined.Append(cert.ChainPEM);
    // Also covers the return from inside the loop. The guard is declared after the buffer, so it
    // runs while the buffer still exists.
    OnExit wipe_joined([&] { joined.Clear(); });
    // The key goes first. A later run looks only at the certificate file, so its presence has to
    // mean that the key upload before it succeeded.
    const std::pair<const std::string*, std::span<const uint8_t>> files[] = {
        {&keyFile, cert.PrivateKeyPEM.span()}, {&certFile, joined.span()}};
    for (const auto& [file, content] : files) {
      JSONBody inner;
      inner.Text("filename", *file)
          .Text("filelocation", kLocation)
          .Base64("filecontent", content)
          .Text("fileencoding", "BASE64");
      JSONBody body;
      body.Object("systemfile", inner);
      HeaderMap header = JSONHeader();
      auto r = session.Do(ctx, "NetScaler upload of " + *file, "POST",
                          "/nitro/v1/config/systemfile", &header, body.Bytes());
      // One of the two bodies carries the private key, so the body is cleared before the outcome
      // is checked.
      body.Clear();
      if (!r) return base::Fail(r.error());
      r->Clear();
    }
  }

  auto exists = certKeyFile(ctx, session, certkey);
  if (!exists) return base::Fail(exists.error());
  // There are three cases: the pair already uses this file and stays as it is, there is no pair
  // and one is added, or it uses another file and is updated.
  if (*exists != certFile) {
    const bool update = !exists->empty();
    JSONBody inner;
    inner.Text("certkey", certkey).Text("cert", certFile).Text("key", keyFile);
    // Set only when the uploaded file really holds a chain after the leaf.
    if (!cert.ChainPEM.empty()) inner.Text("bundle", "YES");
    // Lets the update go through when the new certificate covers other domain names than the old
    // one. An add has no old certificate to compare with.
    if (update) inner.Value("nodomaincheck", base::json::Value::Bool(true));
    JSONBody body;
    body.Object("sslcertkey", inner);
    HeaderMap header = JSONHeader();
    auto r = session.Do(ctx,
                        update ? "NetScaler certificate-key pair update"
                               : "NetScaler certificate-key pair add",
                        "POST",
                        update ? "/nitro/v1/config/sslcertkey?action=update"
                               : "/nitro/v1/config/sslcertkey",
                        &header, body.Bytes());
    body.Clear();
    if (!r) return base::Fail(r.error());
    r->Clear();
  }
  result.Bound = "certificate-key pair " + certkey;

  // Runs even when nothing was changed above, so repeating a run that failed at the save completes
  // it. Unsaved NetScaler configuration is lost at a restart.
  if (save) {
    HeaderMap header = JSONHeader();
    auto r = session.Do(ctx, "NetScaler configuration save", "POST",
                        "/nitro/v1/config/nsconfig?action=save", &header,
                        Bytes(R"({"nsconfig":{}})"));
    if (!r) return base::Fail(r.error());
    r->Clear();
  }

  // Reads the file back even if this run did not upload it.
  auto actual = fileFingerprint(ctx, session, certFile);
  if (!actual) return base::Fail(actual.error());
  if (auto ok = Verify(result, cert, *actual); !ok) return ok;
  // A correct file is not enough, as the pair could still point elsewhere. The pair is therefore
  // read again and must name exactly this file.
  auto uses = certKeyFile(ctx, session, certkey);
  if (!uses) return base::Fail(uses.error());
  if (*uses != certFile) {
    return base::Fail(base::Errorf("NetScaler certificate-key pair {} uses {}, not {}", certkey,
                                   base::Quote(*uses), certFile));
  }
  return base::Ok();
}

}  // namespace corvane::remote::netscaler
