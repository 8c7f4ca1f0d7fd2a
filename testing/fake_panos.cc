/*
 * Plays the PAN-OS XML API from in-memory maps. Serve, registered as the appliance's fallback,
 * checks the route and the key, decodes and records the form, then picks a branch by the form's
 * type and action. Imports write certs_ and edits write profiles_, and config get reads both back
 * at once, without a commit in between. Commit and job queries only produce answers, taken from
 * the settings and scripts that tests put in. One mutex guards all of this state and is held for
 * the whole of Serve.
 */
#include "testing/fake_panos.h"

#include <fmt/format.h>

namespace corvane::testing {
namespace {

// The status stays 200 for refused edits, failed imports and unsupported requests, whose error is
// in the XML; only a wrong route or key passes another status.
FakeAnswer XML(std::string body, int status = 200) {
  return FakeAnswer{.status = status, .body = std::move(body), .content_type = "application/xml"};
}

// Splits on "&" and "=" before decoding, so encoded separators inside a value survive.
// "type=op&cmd" gives type "op" and an empty cmd; when a name repeats, the last value wins.
std::map<std::string, std::string> ParseForm(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    size_t eq = pair.find('=');
    // Only the first "=" separates, so "k=ab==" keeps "ab==" as its value.
    out[FormDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

// Works in one pass over the input, so the "&" of an inserted entity is not escaped again.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

// The name between [@name=' and '].
std::string EntryName(std::string_view xpath, std::string_view prefix) {
  // Empty means that the path is of another kind or has no closing "']", and Serve uses that to
  // tell certificates from profiles. Text after the first "']" is ignored, so a path continuing
  // below the entry gives the same name.
  if (!xpath.starts_with(prefix)) return {};
  xpath.remove_prefix(prefix.size());
  size_t end = xpath.find("']");
  return end == std::string_view::npos ? std::string() : std::string(xpath.substr(0, end));
}

constexpr std::string_view kCertPrefix = "/config/shared/certificate/entry[@name='";
constexpr std::string_view kProfilePrefix = "/config/shared/ssl-tls-service-profile/entry[@name='";

}  // namespace

// appliance_ is declared last, so the state that Serve reaches through this exists before it and
// outlives it.
FakePanOS::FakePanOS(FakeApplianceOptions options) : appliance_(std::move(options)) {
  appliance_.Fallback([this](const ApplianceRequest& r) { return Serve(r); });
}

void FakePanOS::Install(const std::string& name, const std::string& pem) {
  std::lock_guard lock(mu_);
  certs_[name] = pem;
}

void FakePanOS::SetProfile(const std::string& profile, const std::string& certificate) {
  std::lock_guard lock(mu_);
  profiles_[profile] = certificate;
}

void FakePanOS::ScriptJob(std::vector<std::string> jobs) {
  std::lock_guard lock(mu_);
  jobs_ = std::move(jobs);
  // Starts the new script at its first entry, however many queries the old one answered.
  next_job_ = 0;
}

void FakePanOS::CommitWithoutJob(bool on) {
  std::lock_guard lock(mu_);
  no_job_ = on;
}

void FakePanOS::IgnoreProfileEdits(bool on) {
  std::lock_guard lock(mu_);
  ignore_edits_ = on;
}

std::vector<ApplianceImport> FakePanOS::Imports() const {
  std::lock_guard lock(mu_);
  return imports_;
}

std::vector<std::map<std::string, std::string>> FakePanOS::Forms() const {
  std::lock_guard lock(mu_);
  return forms_;
}

FakeAnswer FakePanOS::Serve(const ApplianceRequest& r) {
  std::lock_guard lock(mu_);
  if (r.method != "POST" || r.path != "/api/") {
    return XML(R"(<response status="error"><msg>no such route</msg></response>)", 404);
  }
  if (r.Header("X-PAN-KEY") != kKey) {
    return XML(R"(<response status="error" code="403"><result><msg>Invalid Credential</msg></result></response>)", 403);
  }
  const bool multipart = r.Header("Content-Type").starts_with("multipart/form-data");
  // In a multipart request the body holds the file, so the fields are read from the query.
  auto form = ParseForm(multipart ? r.query : r.body);
  // Recorded after the route and key checks, so requests refused there are absent from Forms().
  // The copy is taken before the lookups below because operator[] adds an empty entry for each
  // missing field.
  forms_.push_back(form);
  const std::string type = form["type"];
  if (type == "config" && form["action"] == "get") {
    const std::string cert = EntryName(form["xpath"], kCertPrefix);
    if (!cert.empty()) {
      auto it = certs_.find(cert);
      if (it == certs_.end()) {
        // A missing certificate is a success with a count of 0, not an error.
        return XML(R"(<response status="success"><result total-count="0" count="0"/></response>)");
      }
      return XML(fmt::format(
          R"(<response status="success"><result total-count="1" count="1"><entry name="{}"><common-name>x</common-name><public-key>{}</public-key></entry></result></response>)",
          Escape(cert), Escape(it->second)));
    }
    const std::string profile = EntryName(form["xpath"], kProfilePrefix);
    auto it = profiles_.find(profile);
    return XML(fmt::format(R"(<response status="success"><result><certificate>{}</certificate></result></response>)",
                           it == profiles_.end() ? "" : Escape(it->second)));
  }
  if (type == "config" && form["action"] == "edit") {
    const std::string profile = EntryName(form["xpath"], kProfilePrefix);
    const std::string element = form["element"];
    const std::string open = "<certificate>", close = "</certificate>";
    // The two tags cannot overlap, so an element that passes has at least 13 + 14 characters and
    // the subtraction below cannot wrap. "<certificate>web</certificate>" has 30, which leaves 3
    // for "web".
    if (profile.empty() || !element.starts_with(open) || !element.ends_with(close)) {
      return XML(R"(<response status="error"><msg>bad edit</msg></response>)");
    }
    if (!ignore_edits_) profiles_[profile] = element.substr(open.size(), element.size() - open.size() - close.size());
    return XML(R"(<response status="success" code="20"><msg>command succeeded</msg></response>)");
  }
  if (type == "import" && multipart) {
    ApplianceImport import{.certificate_name = form["certificate-name"], .category = form["category"]};
    for (const auto& part : r.parts) {
      if (part.name == "file") {
        import.filename = part.filename;
        import.content = part.content;
      }
    }
    if (import.category == "keypair") {
      import.passphrase = form["passphrase"];
      OpenPKCS12(import);
      // No leaf certificate after opening the PKCS#12 data counts as a failed import; returning
      // here leaves certs_ and imports_ unchanged.
      if (import.leaf_pem.empty()) {
        return XML(R"(<response status="error"><msg><line>Import of keypair failed</line></msg></response>)");
      }
      certs_[import.certificate_name] = import.leaf_pem;
    } else {
      certs_[import.certificate_name] = import.content;
    }
    imports_.push_back(import);
    return XML(R"(<response status="success"><result>imported</result></response>)");
  }
  if (type == "commit") {
    if (no_job_) {
      return XML(R"(<response status="success" code="19"><msg>There are no changes to commit.</msg></response>)");
    }
    // The job number is fixed and has to match the one in the query string tested below.
    return XML(R"(<response status="success" code="19"><result><msg><line>Commit job enqueued with jobid 7</line></msg><job>7</job></result></response>)");
  }
  if (type == "op" && form["cmd"] == "<show><jobs><id>7</id></jobs></show>") {
    // The index stops at the last entry while next_job_ goes on counting: with two entries the
    // queries get 0, 1, 1 and so on.
    const std::string job = jobs_[std::min(next_job_, jobs_.size() - 1)];
    next_job_++;
    return XML(R"(<response status="success"><result><job><id>7</id><type>Commit</type>)" + job +
               "</job></result></response>");
  }
  return XML(R"(<response status="error"><msg>unsupported request</msg></response>)");
}

}  // namespace corvane::testing
