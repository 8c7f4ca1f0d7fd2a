#include "serverdetect/result.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/format.h"
#include "base/utf8.h"

namespace corvane::serverdetect {
namespace {

namespace json = base::json;

RE2::Options Quiet() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}
const RE2& SHA1Hex() {
  static const RE2 re("[0-9a-f]{40}", Quiet());
  return re;
}
const RE2& SHA256Hex() {
  static const RE2 re("[0-9a-f]{64}", Quiet());
  return re;
}
const RE2& ServerName() {
  static const RE2 re("[A-Za-z0-9*_.-]+", Quiet());
  return re;
}

}  // namespace

const json::Table<Candidate>& Candidate::JsonTable() {
  static const json::Table<Candidate> t{
      json::Field("service", &Candidate::Service),
      json::Field("source", &Candidate::Source),
      json::Field("server_names", &Candidate::ServerNames),
      json::Optional("certificate_path", &Candidate::CertificatePath),
      json::Optional("key_path", &Candidate::KeyPath),
      json::Optional("chain_path", &Candidate::ChainPath),
      json::Optional("store", &Candidate::Store),
      json::Optional("thumbprint_sha1", &Candidate::ThumbprintSHA1),
      json::Field("format", &Candidate::Format),
      json::Optional("fingerprint_sha256", &Candidate::FingerprintSHA256),
      json::Optional("not_after", &Candidate::NotAfter),
      json::Optional("suggested_template", &Candidate::SuggestedTemplate),
      json::Optional("suggested_test_command", &Candidate::SuggestedTestCommand),
      json::Optional("suggested_reload_command", &Candidate::SuggestedReloadCommand),
      json::Field("notes", &Candidate::Notes),
  };
  return t;
}

const json::Table<Result>& Result::JsonTable() {
  static const json::Table<Result> t{
      json::Field("schema", &Result::Schema),
      json::Field("detected_at", &Result::DetectedAt),
      json::Field("candidates", &Result::Candidates),
  };
  return t;
}

bool windowsText(std::string_view text, size_t limit) {
  return !text.empty() && text.size() <= limit && base::ValidUTF8(text) &&
         text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

base::Status checkWindowsCandidate(Candidate& c) {
  const WindowsService* service = nullptr;
  for (const WindowsService& s : WindowsServices) {
    if (s.service == c.Service) service = &s;
  }
  if (service == nullptr) {
    return base::Fail(fmt::format("service {} is not a Windows server", base::Quote(c.Service)));
  }
  if (c.Format != "windows-store") return base::Fail("format is not windows-store");
  if (!c.SuggestedTemplate.empty() && c.SuggestedTemplate != service->suggested_template) {
    return base::Fail(fmt::format("suggested template {} does not match service {}",
                                  base::Quote(c.SuggestedTemplate), c.Service));
  }
  if (!c.CertificatePath.empty() || !c.KeyPath.empty() || !c.ChainPath.empty() ||
      !c.SuggestedTestCommand.empty() || !c.SuggestedReloadCommand.empty()) {
    return base::Fail("a Windows store candidate has no files or commands");
  }
  if (!windowsText(c.Source, 512)) return base::Fail("source is invalid");
  if (!c.Store.empty() &&
      std::find(WindowsStores.begin(), WindowsStores.end(), c.Store) == WindowsStores.end()) {
    return base::Fail(fmt::format("store {} is not a Windows machine store", base::Quote(c.Store)));
  }
  if (!c.ThumbprintSHA1.empty() && !RE2::FullMatch(c.ThumbprintSHA1, SHA1Hex())) {
    return base::Fail("thumbprint_sha1 is not lower-case SHA-1 hex");
  }
  if (!c.FingerprintSHA256.empty() && !RE2::FullMatch(c.FingerprintSHA256, SHA256Hex())) {
    return base::Fail("fingerprint_sha256 is not lower-case SHA-256 hex");
  }
  // base::Time is held in UTC whatever offset the text carried.
  if (c.ServerNames.size() > 32 || c.Notes.size() > 8) {
    return base::Fail("too many server names or notes");
  }
  for (const std::string& name : c.ServerNames) {
    if (name.size() > 253 || !RE2::FullMatch(name, ServerName())) {
      return base::Fail("a server name is invalid");
    }
  }
  for (const std::string& note : c.Notes) {
    if (!windowsText(note, 512)) return base::Fail("a note is invalid");
  }
  return base::Ok();
}

base::Result<Result> DecodeWindowsResult(std::string_view data) {
  if (data.size() > kMaxResultBytes) return base::Fail("server detection result exceeds agent limits");
  Result r;
  if (!json::strictDecode(data, r, kMaxResultBytes, json::kCollectionLimit, true)) {
    return base::Fail("server detection result is invalid");
  }
  if (r.Schema != 1 || r.DetectedAt.IsZero()) {
    return base::Fail("server detection result has an unsupported schema");
  }
  if (r.Candidates.size() > kMaxCandidates) {
    return base::Fail("server detection result exceeds agent limits");
  }
  for (size_t i = 0; i < r.Candidates.size(); ++i) {
    if (auto ok = checkWindowsCandidate(r.Candidates[i]); !ok) {
      return base::Fail(ok.error().Wrap(fmt::format("server detection candidate {}", i + 1)));
    }
  }
  return r;
}

}  // namespace corvane::serverdetect
