/*
 * Turns one issued certificate into a named SonicOS object in a single login session. Control runs
 * from option checks through login and a lookup by name to an import if the name is free, an
 * optional binding, a commit if something changed, and a second lookup that feeds the final check.
 * The steps share the caller's session, which carries the cookies and the Authorization header.
 * Two exit guards undo the login and the header on failure as well as on success. Secrets are
 * cleared soon after their last use.
 */
#include "remote/sonicwall/sonicwall.h"

#include "base/base64.h"
#include "base/format.h"
#include "remote/answer.h"
#include "remote/body.h"
#include "remote/escape.h"
#include "remote/options.h"
#include "remote/session.h"
#include "remote/wipe.h"

namespace corvane::remote::sonicwall {
namespace {

// The cap given to ObjectName: a configured name of 80 characters comes out as an object name of
// 64.
constexpr int kNameLimit = 64;

// An empty string means no certificate was found: a 404, an answer that is not JSON, or a list
// that is missing or empty. Deploy reads that as leave to import the first time and as a failure
// the second time. Other request errors are passed on.
base::Result<std::string> fingerprint(const base::Context& ctx, Session& session,
                                      const std::string& path) {
  auto r = session.Do(ctx, "SonicOS certificate lookup", "GET", path);
  if (!r) {
    if (IsStatus(r.error(), 404)) return std::string();
    return base::Fail(r.error());
  }
  auto doc = ReadJSON(r->Text());
  // Cleared before doc is tested, so an unparsable answer is dropped too.
  r->Clear();
  if (!doc) return std::string();
  const base::json::Value* list = Member(&*doc, "certificates");
  if (list == nullptr || !list->is_array() || list->items().empty()) return std::string();
  return FingerprintPEM(MemberText(&list->items()[0], "certificate"));
}

// An empty body counts as success. Otherwise status.success must be true, so {"status":{}} is a
// refusal with an empty message.
base::Status statusError(std::string_view operation, Response& response, const Session& session) {
  OnExit wipe([&] { response.Clear(); });
  if (response.Body.empty()) return base::Ok();
  auto doc = ReadJSON(response.Text());
  if (!doc) return base::Fail(base::Errorf("{}: the answer is not SonicOS JSON", operation));
  const base::json::Value* status = Member(&*doc, "status");
  const base::json::Value* success = Member(status, "success");
  if (success != nullptr && success->bool_value()) return base::Ok();
  std::string message;
  const base::json::Value* info = Member(status, "info");
  if (info != nullptr && info->is_array() && !info->items().empty()) {
    message = MemberText(&info->items()[0], "message");
  }
  // The device's text passes through the session first: "Bad  password sw-Secret:pw" is reported
  // as "Bad password [redacted]" when that is the login.
  return base::Fail(base::Errorf("{}: SonicOS refused the request: {}", operation,
                                 session.Detail(message)));
}

}  // namespace

base::Status Driver::CheckOptions(const Options& options) const {
  // Unknown keys are refused before values are looked at, so a misspelt key is named in the error.
  if (auto ok = CheckOptionKeys(options, {"certificate_name", "bind"}); !ok) return ok;
  if (OptionText(options, "certificate_name").empty()) {
    return base::Fail("option certificate_name is required");
  }
  // An absent bind passes and later acts like "none". The match is case-sensitive, so "Management"
  // is refused.
  return CheckChoiceOption(options, "bind", {"none", "management"});
}

base::Status Driver::Deploy(const base::Context& ctx, const Request& request,
                            Result& result) const {
  if (auto ok = CheckOptions(request.Options); !ok) return ok;
  Session& session = *request.Session;
  const Certificate& cert = *request.Certificate;
  // Must precede the login, whose answer sets the cookie that the later requests send back.
  if (auto ok = session.AttachCookieStore(); !ok) return ok;
  // The name includes the start of the certificate's fingerprint, as in "web-" plus eight digits,
  // so a renewed certificate normally gets a new object instead of meeting the old one.
  const std::string name =
      ObjectName(OptionText(request.Options, "certificate_name"), cert, kNameLimit);
  const std::string bind = OptionText(request.Options, "bind");
  const std::string path = "/api/sonicos/certificates/name/" + PathEscape(name);
  // Set before the first request, so a failed deployment still reports which object it was about.
  result.Object = name;
  {
    base::SecretBuffer joined;
    joined.Append(request.Credential->Username.span());
    joined.Append(std::string_view(":"));
    joined.Append(request.Credential->Password.span());
    base::SecretBuffer encoded = base::EncodeBase64Secret(
        joined.span(), base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
    joined.Clear();
    base::SecretBuffer value;
    value.Append(std::string_view("Basic "));
    value.Append(encoded.span());
    session.Header.Set("Authorization", std::move(value));
  }
  session.Header.Set("Accept", "application/json");
  // The session belongs to the caller and outlives this call. Registered before the login, so a
  // failed login drops the header as well.
  OnExit drop_authorization([&] { session.Header.Delete("Authorization"); });

  HeaderMap json = JSONHeader();
  auto login = session.Do(ctx, "SonicOS login", "POST", "/api/sonicos/auth", &json,
                          Bytes(R"({"override":true})"));
  if (!login) return base::Fail(login.error());
  login->Clear();
  // The logout must still go out after ctx is cancelled, so it gets a context that ignores the
  // cancellation.
  const base::Context closing = base::WithoutCancel(ctx);
  // Declared after drop_authorization, so the logout still carries Authorization.
  OnExit logout([&] {
    auto r = session.Do(closing, "SonicOS logout", "DELETE", "/api/sonicos/auth");
    if (r) r->Clear();
  });

  auto installed = fingerprint(ctx, session, path);
  if (!installed) return base::Fail(installed.error());
  // Tracks whether a commit is due. With the same certificate already present and no binding it
  // stays false, and the run only reads.
  bool changed = installed->empty();
  if (installed->empty()) {
    auto archive = cert.PKCS12(&session.Redactor());
    if (!archive) return base::Fail(archive.error());
    HeaderMap header{{"Content-Type", "application/octet-stream"}};
    // The passphrase travels in the URL path, which makes the whole string a secret.
    std::string import_path = "/api/sonicos/import/certificates/name/" + PathEscape(name) +
                              "/password/" + PathEscape(archive->passphrase.view());
    auto r = session.Do(ctx, "SonicOS certificate import", "POST", import_path, &header,
                        archive->archive.span());
    // Path, archive and passphrase are wiped before r is tested, so a failed import leaves none of
    // them behind.
    base::CleanseString(import_path);
    Wipe(archive->archive, "PKCS#12 archive");
    archive->passphrase.Clear();
    if (!r) return base::Fail(r.error());
    if (auto ok = statusError("SonicOS certificate import", *r, session); !ok) return ok;
  } else if (*installed != cert.FingerprintSHA256) {
    // The existing object is never overwritten. Nothing has been changed on the device at this
    // point.
    return base::Fail(base::Errorf(
        "SonicWall already holds a different certificate named {}; choose another certificate "
        "name",
        name));
  }

  // Sent even if the certificate is already bound, so a repeated run with this option commits
  // again.
  if (bind == "management") {
    JSONBody inner;
    inner.Text("certificate", name);
    JSONBody body;
    body.Object("web_management", inner);
    auto r = session.Do(ctx, "SonicOS HTTPS management certificate", "PUT",
                        "/api/sonicos/administration/web-management", &json, body.Bytes());
    body.Clear();
    if (!r) return base::Fail(r.error());
    if (auto ok = statusError("SonicOS HTTPS management certificate", *r, session); !ok) return ok;
    result.Bound = "HTTPS management";
    changed = true;
  }
  // A refused import or binding has returned before this point, so it is not committed.
  if (changed) {
    auto r = session.Do(ctx, "SonicOS commit", "POST", "/api/sonicos/config/pending", &json,
                        Bytes("{}"));
    if (!r) return base::Fail(r.error());
    if (auto ok = statusError("SonicOS commit", *r, session); !ok) return ok;
  }

  // Read afresh from the device, so Verify compares what is installed there and not what was sent.
  auto actual = fingerprint(ctx, session, path);
  if (!actual) return base::Fail(actual.error());
  if (actual->empty()) {
    return base::Fail(
        base::Errorf("SonicWall does not list certificate {} after the import", name));
  }
  return Verify(result, cert, *actual);
}

}  // namespace corvane::remote::sonicwall
