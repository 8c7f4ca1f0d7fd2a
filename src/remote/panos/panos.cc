/*
 * Installs a certificate on a PAN-OS device through its XML API and proves the result by reading
 * it back. Deploy looks the name up, imports the key pair and chain only if the name is free,
 * points an optional SSL/TLS service profile at it, commits, then compares fingerprint and
 * profile. Requests go through one helper that turns any answer but a success into an error, and
 * commits are polled as jobs until they end or the context does. The API key sits in the shared
 * session's header only while Deploy runs.
 */
#include "remote/panos/panos.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "base/strings.h"
#include "remote/answer.h"
#include "remote/body.h"
#include "remote/escape.h"
#include "remote/options.h"
#include "remote/panos/xml.h"
#include "remote/session.h"
#include "remote/wipe.h"

namespace corvane::remote::panos {
namespace {

constexpr int kNameLimit = 63;
// Leaves four of the 63 characters for a suffix such as "-ca1".
constexpr size_t kChainNameBytes = 59;

using Form = std::vector<std::pair<std::string, std::string>>;

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Sends the form as the body, or, when a file takes up the body, as the query string. The returned
// document always has status "success"; `operation` opens the error messages made here.
base::Result<XMLNode> call(const base::Context& ctx, Session& session, std::string_view operation,
                           Form form, const MultipartBody* file = nullptr) {
  std::string encoded = FormEncode(std::move(form));
  base::Result<Response> r;
  if (file == nullptr) {
    HeaderMap header{{"Content-Type", "application/x-www-form-urlencoded"}};
    r = session.Do(ctx, operation, "POST", "/api/", &header,
                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(encoded.data()),
                                            encoded.size()));
  } else {
    HeaderMap header{{"Content-Type", file->content_type}};
    r = session.Do(ctx, operation, "POST", "/api/?" + encoded, &header, file->body.span());
  }
  // The form can hold the archive passphrase, so this copy is overwritten before the outcome is
  // looked at, on success and failure alike.
  base::CleanseString(encoded);
  if (!r) return base::Fail(r.error());
  auto doc = ParseXML(r->Text());
  r->Clear();
  if (!doc) return base::Fail(base::Errorf("{}: the answer is not a PAN-OS XML response", operation));
  if (doc->Attribute("status") == "success") return doc;
  // The reason for a refusal can sit directly under the response or inside its "result"; the outer
  // one wins when it has text.
  std::string msg;
  if (const XMLNode* m = doc->Child("msg")) msg = Trim(m->AllText());
  if (msg.empty()) {
    if (const XMLNode* res = doc->Child("result")) {
      if (const XMLNode* m = res->Child("msg")) msg = Trim(m->AllText());
    }
  }
  return base::Fail(
      base::Errorf("{}: PAN-OS refused the request: {}", operation, session.Detail(msg)));
}

// An empty string means that no such entry exists, which Deploy takes as leave to import. An entry
// lacking a public-key is not treated as absent: its empty text still goes to FingerprintPEM.
base::Result<std::string> fingerprint(const base::Context& ctx, Session& session,
                                      const std::string& xpath) {
  auto doc = call(ctx, session, "PAN-OS certificate lookup",
                  {{"type", "config"}, {"action", "get"}, {"xpath", xpath}});
  if (!doc) return base::Fail(doc.error());
  const XMLNode* result = doc->Child("result");
  const XMLNode* entry = result != nullptr ? result->Child("entry") : nullptr;
  if (entry == nullptr) return std::string();
  const XMLNode* key = entry->Child("public-key");
  return FingerprintPEM(key != nullptr ? key->AllText() : std::string());
}

// Starts a commit and waits for its job. The loop has no limit of its own, so only the job's end,
// a failed status call or the end of `ctx` stops it.
base::Status commit(const base::Context& ctx, Session& session, base::Duration pollInterval) {
  auto doc = call(ctx, session, "PAN-OS commit", {{"type", "commit"}, {"cmd", "<commit></commit>"}});
  if (!doc) return base::Fail(doc.error());
  std::string job;
  if (const XMLNode* result = doc->Child("result")) {
    if (const XMLNode* j = result->Child("job")) job = Trim(j->text);
  }
  // Without a job number there is nothing to wait for, and the accepted request counts as done.
  if (job.empty()) return base::Ok();
  for (;;) {
    // Waits before the first query as well; a true result means the context ended during the wait.
    if (ctx.WaitFor(pollInterval)) {
      return base::Fail(
          base::Errorf("PAN-OS commit job {} did not finish within the step timeout", job));
    }
    auto status = call(ctx, session, "PAN-OS commit status",
                       {{"type", "op"}, {"cmd", "<show><jobs><id>" + job + "</id></jobs></show>"}});
    if (!status) return base::Fail(status.error());
    const XMLNode* result = status->Child("result");
    const XMLNode* j = result != nullptr ? result->Child("job") : nullptr;
    // Gives "" for a missing job or field, so an incomplete answer reads as "not finished" and is
    // polled again.
    auto text = [&](std::string_view name) {
      const XMLNode* n = j != nullptr ? j->Child(name) : nullptr;
      return n != nullptr ? n->AllText() : std::string();
    };
    // Past this line `j` cannot be null, since "FIN" can only have come from it; the details
    // lookup below relies on that.
    if (text("status") != "FIN") continue;
    if (text("result") == "OK") return base::Ok();
    std::vector<std::string> lines;
    if (const XMLNode* details = j->Child("details")) {
      for (const auto& c : details->children) {
        if (c.name == "line") lines.push_back(c.AllText());
      }
    }
    return base::Fail(base::Errorf("PAN-OS commit job {} failed: {}", job,
                                   session.Detail(fmt::format("{}", fmt::join(lines, "; ")))));
  }
}

}  // namespace

base::Status Driver::CheckOptions(const Options& options) const {
  if (auto ok = CheckOptionKeys(options, {"certificate_name", "ssl_tls_profile", "commit"}); !ok) {
    return ok;
  }
  if (OptionText(options, "certificate_name").empty()) {
    return base::Fail("option certificate_name is required");
  }
  const std::string profile = OptionText(options, "ssl_tls_profile");
  // The profile name goes into a quoted XPath unescaped, where a "'" would end the name early. A
  // "${" reference is let through here and examined when Deploy repeats the check. The certificate
  // name needs no such test because ObjectName cleans it.
  if (!profile.empty() && Literal(profile) &&
      profile.find_first_of("'\"<>&/[]") != std::string::npos) {
    return base::Fail("option ssl_tls_profile must be a profile name");
  }
  return CheckChoiceOption(options, "commit", {"yes", "no"});
}

base::Status Driver::Deploy(const base::Context& ctx, const Request& request,
                            Result& result) const {
  // Repeated on the request's own options, because a reference passes the earlier check unread.
  if (auto ok = CheckOptions(request.Options); !ok) return ok;
  Session& session = *request.Session;
  const Certificate& cert = *request.Certificate;
  session.Header.Set("X-PAN-KEY", request.Credential->Token.Clone());
  // Takes the key out of the session again on every return below, early failures included.
  OnExit drop_key([&] { session.Header.Delete("X-PAN-KEY"); });
  const std::string name =
      ObjectName(OptionText(request.Options, "certificate_name"), cert, kNameLimit);
  const std::string profile = OptionText(request.Options, "ssl_tls_profile");
  // Anything but "no", a missing option included, means commit.
  const bool commit_on = OptionText(request.Options, "commit") != "no";
  result.Object = name;
  const std::string cert_xpath = "/config/shared/certificate/entry[@name='" + name + "']";
  const std::string profile_xpath =
      "/config/shared/ssl-tls-service-profile/entry[@name='" + profile + "']/certificate";

  // The name carries 8 digits of the fingerprint, so a repeated deployment finds its own earlier
  // import here and skips the upload.
  auto installed = fingerprint(ctx, session, cert_xpath);
  if (!installed) return base::Fail(installed.error());
  // Tracks whether this run altered the configuration and so has something to commit.
  bool changed = installed->empty();
  if (installed->empty()) {
    auto archive = cert.PKCS12(&session.Redactor());
    if (!archive) return base::Fail(archive.error());
    auto body = MultipartFile("file", name + ".p12", archive->archive.span());
    // The multipart body now has its own copy of the archive. Wiping comes before the error check
    // so that a failed build does not leave the key behind.
    Wipe(archive->archive, "PKCS#12 archive");
    if (!body) return base::Fail(body.error());
    auto imported = call(ctx, session, "PAN-OS key pair import",
                         {{"type", "import"},
                          {"category", "keypair"},
                          {"certificate-name", name},
                          {"format", "pkcs12"},
                          {"passphrase", std::string(archive->passphrase.view())}},
                         &*body);
    // The body contains the private key, so it and the passphrase are cleared before a failed
    // import can return.
    Wipe(body->body, "multipart body");
    archive->passphrase.Clear();
    if (!imported) return base::Fail(imported.error());
    const std::vector<std::string> chain = cert.ChainCertificates();
    for (size_t i = 0; i < chain.size(); i++) {
      // Counts from 1: a certificate "web-1a2b3c4d" gets "web-1a2b3c4d-ca1", "-ca2" and so on. A
      // full 63-character name loses its last four characters to make room.
      const std::string index = std::to_string(i + 1);
      auto part = MultipartFile(
          "file", name + "-ca" + index + ".pem",
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chain[i].data()),
                                   chain[i].size()));
      if (!part) return base::Fail(part.error());
      auto ca = call(ctx, session, "PAN-OS intermediate import",
                     {{"type", "import"},
                      {"category", "certificate"},
                      {"certificate-name", name.substr(0, kChainNameBytes) + "-ca" + index},
                      {"format", "pem"}},
                     &*part);
      if (!ca) return base::Fail(ca.error());
    }
  } else if (*installed != cert.FingerprintSHA256) {
    // An entry of the same name but another fingerprint is left untouched rather than overwritten.
    return base::Fail(base::Errorf(
        "PAN-OS already holds a different certificate named {}; choose another certificate name",
        name));
  }

  if (!profile.empty()) {
    auto edited = call(ctx, session, "PAN-OS SSL/TLS service profile update",
                       {{"type", "config"},
                        {"action", "edit"},
                        {"xpath", profile_xpath},
                        {"element", "<certificate>" + EscapeXML(name) + "</certificate>"}});
    if (!edited) return base::Fail(edited.error());
    result.Bound = "SSL/TLS service profile " + profile;
    // The edit is sent without asking what the profile holds now, so a run with a profile commits
    // even when the certificate was already there.
    changed = true;
  }
  if (changed && commit_on) {
    if (auto ok = commit(ctx, session, pollInterval_); !ok) return ok;
  }

  // "get" reads the candidate configuration, so this check also works when the commit is switched
  // off.
  auto actual = fingerprint(ctx, session, cert_xpath);
  if (!actual) return base::Fail(actual.error());
  if (actual->empty()) {
    return base::Fail(base::Errorf("PAN-OS does not list certificate {} after the import", name));
  }
  if (auto ok = Verify(result, cert, *actual); !ok) return ok;
  if (!profile.empty()) {
    auto check = call(ctx, session, "PAN-OS SSL/TLS service profile check",
                      {{"type", "config"}, {"action", "get"}, {"xpath", profile_xpath}});
    if (!check) return base::Fail(check.error());
    std::string found;
    if (const XMLNode* res = check->Child("result")) {
      if (const XMLNode* c = res->Child("certificate")) found = c->AllText();
    }
    // A missing certificate element leaves `found` empty and fails here too, reported as a quoted
    // empty name.
    if (Trim(found) != name) {
      return base::Fail(base::Errorf("PAN-OS SSL/TLS service profile {} uses {}, not {}", profile,
                                     base::Quote(found), name));
    }
  }
  // Trim drops the leading space when no profile was bound, giving just "(not committed)".
  if (changed && !commit_on) result.Bound = Trim(result.Bound + " (not committed)");
  return base::Ok();
}

}  // namespace corvane::remote::panos
