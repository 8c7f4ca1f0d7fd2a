// Paths an operator names lead the running service, which acts as root, only where the accounts
// that control them could go themselves. An ordinary account ("nobody") owns a folder below
// folders of root's; in it are its own certificate and two links it made: one to a folder every
// account may read, one to a root-only folder holding a certificate, its key and a file of the
// name a workflow delivers. Through `corvane run` registered with the fake platform
// (platform_agent_peer.h):
//   - file monitors, by pattern and by plain path, find the account's certificate and the one
//     behind its link to the readable folder; of the root-only folder nothing reaches the
//     inventory, the activity log, the service log or the platform's certificate reports, and the
//     rows of the paths that lead into it (through the link, or a hard link in the account's
//     folder) show their fixed error;
//   - a workflow copies the issued certificate into the account's folder; an existence check
//     follows the link to the readable folder and answers missing through the other, and the
//     steps that would write through either link fail with the refusal in the job and in the
//     delivery report, leaving both folders as they were, byte for byte, with no temporary file.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/json/bind.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "cmd/corvane/platform_agent_peer.h"
#include "cmd/corvane/test_files.h"
#include "config/config.h"
#include "config/load.h"
#include "discovery/observation.h"
#include "platform/test_support.h"
#include "testing/fake_private_ca.h"
#include "testing/pki.h"

// A namespace of its own: the journeys compile together as one translation unit.
namespace corvane::cli::guarded_paths_journey {
namespace {

using ::testing::HasSubstr;

namespace gt = platform::testing;

// What the text of a monitor row whose path the account controls, or of a folder a pattern did
// not enter for it, begins with; the folder where it took control follows.
constexpr std::string_view kUnsafeRow = "certificate file not read: account nobody controls ";
constexpr std::string_view kUnsearchedFolder = "folder not searched: account nobody controls ";
// What the error of a workflow step that would act through such a path holds.
constexpr std::string_view kUnsafeStep = ": refused: account nobody controls ";

constexpr std::string_view kAccountName = "account.test";
constexpr std::string_view kPublicName = "public.test";
constexpr std::string_view kRootOnlyName = "root-only.test";
constexpr std::string_view kDeliveredID = "guarded";
// What the root-only folder's file of the delivered name holds.
constexpr std::string_view kRootOnlySite = "root's own site certificate, not to be replaced\n";

// Every text of a JSON document: its strings and member names, decoded.
void GatherTexts(const base::json::Value& value, std::vector<std::string>& out) {
  if (value.is_string()) out.push_back(value.text());
  if (value.is_array()) {
    for (const base::json::Value& item : value.items()) GatherTexts(item, out);
  }
  if (value.is_object()) {
    for (const base::json::Member& member : value.object().members()) {
      out.push_back(member.key);
      GatherTexts(member.value, out);
    }
  }
}

// `text` as sent, and each text inside it when it is a JSON document.
std::vector<std::string> SentAndDecoded(const std::string& text) {
  std::vector<std::string> out = {text};
  if (auto doc = base::json::Parse(text)) GatherTexts(*doc, out);
  return out;
}

size_t Occurrences(std::string_view text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string_view::npos;
       at = text.find(piece, at + piece.size())) {
    ++n;
  }
  return n;
}

corvane::testing::Cert CertificateFor(std::string_view name) {
  return corvane::testing::MakeCert(
      {.subject = {{"CN", std::string(name)}}, .dns_names = {std::string(name)}});
}

// The service with the fake platform's private CA, and the folders of root and of the account:
//   vault/            root, 0700: root.pem (a certificate for root-only.test), root.key, and
//                     site.cer, a file of the name the workflow delivers
//   public/           root, 0755: public.pem (public.test), which every account may read
//   accounts/         root, 0755
//   accounts/alice/   the account's: account.pem (account.test), and the links it made,
//                     shared -> public/ and evil -> vault/
class GuardedPathsJourney : public PlatformAgentPeerTest {
 protected:
  void SetUp() override {
    ca_.Install(platform_);
    PlatformAgentPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;

    MakeFolder("vault", 0700);
    if (HasFatalFailure()) return;
    PutFile("vault/root.pem", root_only_.PEM(), 0600);
    PutFile("vault/root.key", root_only_.key().PKCS8PEM(), 0600);
    PutFile("vault/site.cer", kRootOnlySite, 0600);
    MakeFolder("public", 0755);
    if (HasFatalFailure()) return;
    PutFile("public/public.pem", CertificateFor(kPublicName).PEM(), 0644);
    MakeFolder("accounts", 0755);
    MakeFolder("accounts/alice", 0755, true);
    if (HasFatalFailure()) return;
    PutFile("accounts/alice/account.pem", CertificateFor(kAccountName).PEM(), 0644, true);
    AccountLink(tmp_.Join("public"), "accounts/alice/shared");
    AccountLink(tmp_.Join("vault"), "accounts/alice/evil");
  }

  void MakeFolder(const std::string& rel, unsigned mode, bool account = false) {
    ASSERT_TRUE(gt::MakeDirectory(tmp_.Join(rel))) << rel;
    ASSERT_TRUE(gt::ChangeMode(tmp_.Join(rel), mode)) << rel;
    if (account) {
      ASSERT_TRUE(gt::ChangeOwner(tmp_.Join(rel), gt::kNobodySID, gt::kNogroupSID)) << rel;
    }
  }
  void PutFile(const std::string& rel, std::string_view content, unsigned mode,
               bool account = false) {
    ASSERT_TRUE(gt::WriteFile(tmp_.Join(rel), content)) << rel;
    ASSERT_TRUE(gt::ChangeMode(tmp_.Join(rel), mode)) << rel;
    if (account) {
      ASSERT_TRUE(gt::ChangeOwner(tmp_.Join(rel), gt::kNobodySID, gt::kNogroupSID)) << rel;
    }
  }
  // A link in the account's folder that the account made: the link itself is the account's.
  void AccountLink(const std::string& target, const std::string& rel) {
    ASSERT_TRUE(gt::MakeSymlink(target, tmp_.Join(rel))) << rel;
    ASSERT_TRUE(gt::ChangeOwner(tmp_.Join(rel), gt::kNobodySID, gt::kNogroupSID)) << rel;
  }

  // The row of a file read through the account's folder.
  std::string UnsafeRow() const {
    return fmt::format("{}{} on its path, and could not read the file itself", kUnsafeRow,
                       tmp_.Join("accounts/alice"));
  }
  std::string Alice(std::string_view rel) const {
    return tmp_.Join("accounts/alice/" + std::string(rel));
  }

  // Each entry of the folder `rel` with its permission bits, size and digest.
  std::map<std::string, std::string> Snapshot(const std::string& rel) const {
    std::map<std::string, std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.Join(rel))) {
      const auto perms = std::filesystem::symlink_status(e.path()).permissions();
      const std::string content = testing::ReadText(e.path());
      entries[e.path().filename().string()] =
          fmt::format("mode {:o}, {} bytes, SHA-256 {}", static_cast<unsigned>(perms),
                      content.size(), base::SHA256Hex(content));
    }
    return entries;
  }

  // Texts that would show that the service read or listed the root-only folder: its path, the
  // names of its files that no configuration names, and the root-only certificate by its name,
  // encoding and fingerprint.
  std::vector<std::string> RootOnlyMarks() const {
    const std::vector<uint8_t> der = root_only_.DER();
    return {std::string(kRootOnlyName), tmp_.Join("vault"), "root.key",
            base::EncodeBase64(der, base::Base64Alphabet::kStandard, base::Base64Padding::kPadded),
            base::SHA256Hex(std::span<const uint8_t>(der))};
  }

  // Each text that is one of RootOnlyMarks, with where it was found.
  std::vector<std::string> MarksIn(std::string_view where, const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& t : SentAndDecoded(text)) {
      for (const std::string& mark : RootOnlyMarks()) {
        if (base::ToLowerASCII(t).find(base::ToLowerASCII(mark)) != std::string::npos) {
          found.push_back(fmt::format("{}: {}", where, mark));
        }
      }
    }
    return found;
  }

  // Waits until the service's outbox holds no report: every report queued so far was sent.
  void AwaitReportsSent() {
    const ClientRun status = Await({"status", "--json"}, [](const ClientRun& got) {
      auto doc = base::json::Parse(got.out);
      const base::json::Value* pending = doc ? doc->Find("pending_reports") : nullptr;
      return pending != nullptr && pending->AsInt64().value_or(-1) == 0;
    });
    auto doc = base::json::Parse(status.out);
    const base::json::Value* pending = doc ? doc->Find("pending_reports") : nullptr;
    ASSERT_TRUE(pending != nullptr && pending->AsInt64().value_or(-1) == 0)
        << "reports are still queued: " << status.out << status.err;
  }

  // The records of the service's JSON log (its standard output) whose message is `msg`.
  std::vector<base::json::Value> ServiceLogged(std::string_view msg) const {
    std::vector<base::json::Value> out;
    const std::string text = testing::ReadText(tmp_.Join("service.out"));
    for (std::string_view line : base::Split(text, '\n')) {
      auto record = base::json::Parse(line);
      if (!record || !record->is_object()) continue;
      const base::json::Value* m = record->Find("msg");
      if (m != nullptr && m->is_string() && m->text() == msg) out.push_back(*record);
    }
    return out;
  }

  corvane::testing::FakePrivateCA ca_{{.now = base::SystemClock().Now()}};
  const corvane::testing::Cert root_only_ = CertificateFor(kRootOnlyName);
};

// ---------------------------------------------------------------------------------------------
// File monitors.

// One inventory row as "monitor | location | subject or error".
std::string RowText(const discovery::Observation& row) {
  return fmt::format("{} | {} | {}", row.monitor_id, row.location,
                     row.certificate ? row.certificate->Subject : row.error);
}

TEST_F(GuardedPathsJourney, MonitorsReadNothingTheAccountCouldNotReadItself) {
  struct Watched {
    std::string id;
    std::string path;
    // The rows it gives, as RowText shows them.
    std::vector<std::string> rows;
  };
  // Beside its own certificate the account's folder holds a second name of the root-only
  // certificate's file, as a hard link the account made where the system lets it link files of
  // others: the folder is the account's, the file is not one it may read.
  ASSERT_TRUE(gt::MakeHardLink(tmp_.Join("vault/root.pem"), Alice("hardlink.pem")));
  const std::vector<Watched> watched = {
      // A pattern over the accounts' folders finds the account's own certificate, and reads
      // nothing of the file it could not read itself.
      {"accounts",
       tmp_.Join("accounts/*/*.pem"),
       {fmt::format("accounts | {} | {}", Alice("account.pem"), kAccountName),
        fmt::format("accounts | {} | {}: {}", Alice("hardlink.pem"), Alice("hardlink.pem"),
                    UnsafeRow())}},
      // One level deeper it passes the account's links: the one to the folder every account may
      // read leads to its certificate, the one to the root-only folder lists nothing and gives
      // a row that says which folder was not searched and why.
      {"linked",
       tmp_.Join("accounts/*/*/*.pem"),
       {fmt::format("linked | {} | {}", Alice("shared/public.pem"), kPublicName),
        fmt::format("linked | {} | {}: {}{}, and could not list the folder itself", Alice("evil"),
                    Alice("evil"), kUnsearchedFolder, tmp_.Join("accounts/alice"))}},
      // The same by plain path: through the first link the file is read, through the second it
      // is not, and its row says why.
      {"shared",
       Alice("shared/public.pem"),
       {fmt::format("shared | {} | {}", Alice("shared/public.pem"), kPublicName)}},
      {"through-link",
       Alice("evil/root.pem"),
       {fmt::format("through-link | {} | {}", Alice("evil/root.pem"), UnsafeRow())}},
  };
  ApplyConfig([&](config::Config& c) {
    for (const Watched& w : watched) {
      config::FileMonitor monitor;
      monitor.id = w.id;
      monitor.path = w.path;
      monitor.enabled = true;
      c.file_monitors.push_back(std::move(monitor));
    }
  });
  if (HasFatalFailure()) return;

  const base::json::Value job = JobEnded({"certificates", "discover", "--json"});
  ASSERT_NE(job.Find("phase"), nullptr);
  ASSERT_EQ(job.Find("phase")->text(), "completed") << base::json::Write(job);
  const ClientRun inventory =
      Await({"certificates", "inventory", "--json"},
            [](const ClientRun& got) { return got.out.find(kAccountName) != std::string::npos; });
  ASSERT_THAT(inventory.out, HasSubstr(kAccountName)) << inventory.out << inventory.err;

  // The rows, monitor by monitor.
  std::vector<discovery::Observation> rows;
  ASSERT_TRUE(base::json::DecodeLenient(inventory.out, rows)) << inventory.out;
  std::vector<std::string> shown, expected;
  for (const discovery::Observation& row : rows) shown.push_back(RowText(row));
  for (const Watched& w : watched) expected.insert(expected.end(), w.rows.begin(), w.rows.end());
  EXPECT_THAT(shown, ::testing::UnorderedElementsAreArray(expected));

  // Nothing of the root-only folder anywhere in the inventory; the one file name of it that a
  // monitor names shows once, as that monitor's location.
  EXPECT_THAT(MarksIn("inventory", inventory.out), ::testing::IsEmpty());
  EXPECT_EQ(Occurrences(inventory.out, "root.pem"), 1u) << inventory.out;

  // The activity log shows the scan and nothing of the root-only folder; the service log records
  // each certificate found and each row's error, and nothing of the root-only folder either.
  const ClientRun logs = Client({"logs", "--json"});
  ASSERT_EQ(logs.code, 0) << logs.err;
  EXPECT_THAT(logs.out, HasSubstr("3 certificate(s), 3 error(s)"));
  EXPECT_THAT(MarksIn("logs --json", logs.out), ::testing::IsEmpty());
  std::vector<std::string> discovered;
  for (const base::json::Value& record : ServiceLogged("Certificate discovered")) {
    const base::json::Value* subject = record.Find("subject");
    discovered.push_back(subject != nullptr ? subject->text() : "?");
  }
  EXPECT_THAT(discovered, ::testing::UnorderedElementsAre(kAccountName, kPublicName, kPublicName));
  std::vector<std::string> logged;
  // The views of Split point into the text, which must outlive the loop.
  const std::string service_out = testing::ReadText(tmp_.Join("service.out"));
  for (std::string_view line : base::Split(service_out, '\n')) {
    for (std::string& mark : MarksIn("service log", std::string(line))) logged.push_back(mark);
  }
  EXPECT_THAT(logged, ::testing::IsEmpty());
  // The service log redacts what reads as a token, such as a long path with capitals, so of an
  // error only its fixed text, up to the folder it names, is compared.
  std::vector<std::string> failed;
  for (const base::json::Value& record : ServiceLogged("Certificate scan failed")) {
    const base::json::Value* location = record.Find("location");
    const base::json::Value* error = record.Find("error");
    std::string why = error != nullptr ? error->text() : "?";
    if (why.find(kUnsafeRow) != std::string::npos) why = "refused";
    if (why.find(kUnsearchedFolder) != std::string::npos) why = "not searched";
    failed.push_back(fmt::format("{} | {}", location != nullptr ? location->text() : "?", why));
  }
  EXPECT_THAT(failed, ::testing::UnorderedElementsAre(Alice("hardlink.pem") + " | refused",
                                                      Alice("evil") + " | not searched",
                                                      Alice("evil/root.pem") + " | refused"));

  // Once every report the scan queued has been sent, the platform holds the reports of the
  // account's and the readable folder's certificates, and nothing of the root-only one.
  AwaitReportsSent();
  if (HasFatalFailure()) return;
  std::vector<std::string> reported;
  for (const corvane::testing::FakeRequest& r :
       platform_.Requests("POST", "/api/v1/internal-certs")) {
    for (std::string_view name : {kAccountName, kPublicName}) {
      if (r.body.find(name) != std::string::npos) reported.emplace_back(name);
    }
  }
  EXPECT_THAT(reported, ::testing::UnorderedElementsAre(kAccountName, kPublicName, kPublicName));
  std::vector<std::string> leaked;
  for (const corvane::testing::FakeRequest& r : platform_.Requests()) {
    for (std::string& mark : MarksIn(r.method + " " + r.path, r.body)) leaked.push_back(mark);
  }
  EXPECT_THAT(leaked, ::testing::IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Workflow file steps.

struct StepCase {
  std::string id;
  std::string action;
  base::json::Object with;
  // A failed step ends the run, unless it continues.
  std::string failure_mode;
  // What the step's text in the run's report holds after "<id> (<action> v1): ".
  std::vector<std::string> shown;
};

// The text of one step in a run's report: its line after `head`, and the indented lines of its
// outputs.
std::string StepText(const std::string& log, const std::string& head) {
  size_t at = log.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  size_t end = at;
  for (;;) {
    end = log.find('\n', end);
    if (end == std::string::npos || log.compare(end + 1, 2, "  ") != 0) break;
    ++end;
  }
  return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

base::json::Object Inputs(std::initializer_list<std::pair<std::string, base::json::Value>> with) {
  base::json::Object out;
  for (const auto& [key, value] : with) out.Set(key, value);
  return out;
}

base::json::Value TextValue(const std::string& s) { return base::json::Value::String(s); }

TEST_F(GuardedPathsJourney, AWorkflowActsThroughAnAccountsLinkOnlyAsTheAccountCould) {
  const std::string out = tmp_.Join("out");
  const std::string issued = out + "/site.cer";
  const auto copy = [&](const std::string& destination) {
    return Inputs({{"source", TextValue(issued)},
                   {"destination", TextValue(destination)},
                   {"overwrite", base::json::Value::Bool(true)}});
  };
  const std::vector<std::string> refused = {"failed;", "; error=", std::string(kUnsafeStep)};
  const std::vector<StepCase> steps = {
      {"export",
       "certificate.export",
       Inputs({{"format", TextValue("der")},
               {"directory", TextValue(out)},
               {"name", TextValue("site")}}),
       "",
       {"succeeded;"}},
      // Into the account's own folder: the account could write there itself.
      {"copy-own", "file.copy", copy(Alice("site.cer")), "", {"succeeded;"}},
      // The link to the folder every account may read is followed to see what is there; the one
      // to the root-only folder leads to nothing the workflow can see.
      {"exists-shared",
       "file.exists",
       Inputs({{"path", TextValue(Alice("shared/public.pem"))}}),
       "",
       {"succeeded;", R"("exists":true)"}},
      {"exists-vault",
       "file.exists",
       Inputs({{"path", TextValue(Alice("evil/site.cer"))}}),
       "",
       {"succeeded;", R"("exists":false)"}},
      // Nothing is written through either link: the account may write in neither folder. The
      // first two go on after their failure, so that each is tried.
      {"copy-shared", "file.copy", copy(Alice("shared/site.cer")), "continue", refused},
      {"copy-vault", "file.copy", copy(Alice("evil/site.cer")), "continue", refused},
      {"mkdir-vault", "directory.create", Inputs({{"path", TextValue(Alice("evil/made"))}}), "",
       refused},
  };
  const std::map<std::string, std::string> vault = Snapshot("vault");
  const std::map<std::string, std::string> readable = Snapshot("public");
  ApplyConfig([&](config::Config& c) {
    config::Workflow workflow;
    workflow.schema_version = 1;
    workflow.id = "deliver";
    workflow.name = "Deliver";
    workflow.version = 1;
    for (const StepCase& s : steps) {
      config::WorkflowStep step;
      step.id = s.id;
      step.action = s.action;
      step.action_version = 1;
      step.with = s.with;
      step.failure.mode = s.failure_mode;
      workflow.steps.push_back(std::move(step));
    }
    config::Certificate certificate =
        DeliveredCertificate(kDeliveredID, "site.corp", "ec256", ca_.options().id, workflow.id);
    c.workflows.push_back(std::move(workflow));
    c.certificates.push_back(std::move(certificate));
  });
  if (HasFatalFailure()) return;

  const base::json::Value job =
      JobEnded({"certificates", "issue", std::string(kDeliveredID), "--json"});
  ASSERT_NE(job.Find("phase"), nullptr);
  // The copy the account could make is there; the folders behind its links are as they were,
  // with nothing added, replaced or left behind.
  EXPECT_EQ(testing::ReadText(Alice("site.cer")), testing::ReadText(issued));
  EXPECT_EQ(Snapshot("vault"), vault);
  EXPECT_EQ(Snapshot("public"), readable);
  EXPECT_EQ(job.Find("phase")->text(), "failed");
  const base::json::Value* error = job.Find("error");
  EXPECT_THAT(error != nullptr ? error->text() : "", HasSubstr(kUnsafeStep))
      << base::json::Write(job);

  // The delivery report names the failed step and the refusal, and shows every step's outcome.
  AwaitReportsSent();
  if (HasFatalFailure()) return;
  const std::optional<base::json::Value> failure = RenewalReport("installation_failed");
  ASSERT_TRUE(failure.has_value()) << "no installation-failure report reached the platform";
  // The report's failed step is the first that failed; its errors are the run's.
  const base::json::Value* failed_step = failure->Find("failed_step");
  ASSERT_NE(failed_step, nullptr) << base::json::Write(*failure);
  ASSERT_NE(failed_step->Find("step_id"), nullptr) << base::json::Write(*failure);
  EXPECT_EQ(failed_step->Find("step_id")->text(), "copy-shared");
  ASSERT_NE(failure->Find("errors"), nullptr) << base::json::Write(*failure);
  EXPECT_THAT(failure->Find("errors")->text(), HasSubstr(kUnsafeStep));
  ASSERT_NE(failure->Find("log_output"), nullptr);
  const std::string log = failure->Find("log_output")->text();
  for (const StepCase& s : steps) {
    const std::string text =
        StepText(log, fmt::format("Workflow step {} ({} v1): ", s.id, s.action));
    for (const std::string& holds : s.shown) {
      EXPECT_THAT(text, HasSubstr(holds)) << "step " << s.id << " in\n" << log;
    }
  }
}

// `corvane workflows preflight` says what the run would refuse, in the run's words, and makes,
// changes and starts nothing: a working directory reached through the account's link to the
// root-only folder, and a copy into a folder of root's inside the account's folder, which the
// account could not write. A copy the account could make itself passes.
TEST_F(GuardedPathsJourney, PreflightRefusesWhatTheRunWouldAndMakesNothing) {
  MakeFolder("accounts/alice/rootsub", 0755);
  if (HasFatalFailure()) return;
  const std::string source = tmp_.Join("public/public.pem");
  struct Case {
    std::string id;
    std::string action;
    base::json::Object with;
    // What the message holds; none: preflight passes. (Error texts of workflow runs are
    // redacted, and the test folder's random name can make its paths look like tokens there:
    // the exact texts are the unit tests'.)
    std::vector<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"work-in-vault",
       "process.execute",
       Inputs({{"executable", TextValue("/usr/bin/true")},
               {"working_directory", TextValue(Alice("evil"))}}),
       {"executable /usr/bin/true was not run in working directory ", std::string(kUnsafeStep)}},
      {"copy-rootsub",
       "file.copy",
       Inputs({{"source", TextValue(source)},
               {"destination", TextValue(Alice("rootsub/public.pem"))}}),
       {": create ", std::string(kUnsafeStep)}},
      {"copy-own",
       "file.copy",
       Inputs({{"source", TextValue(source)}, {"destination", TextValue(Alice("public.pem"))}}),
       {}},
  };
  ApplyConfig([&](config::Config& c) {
    for (const Case& k : cases) {
      config::Workflow workflow;
      workflow.schema_version = 1;
      workflow.id = k.id;
      workflow.name = k.id;
      workflow.version = 1;
      config::WorkflowStep step;
      step.id = "only";
      step.action = k.action;
      step.action_version = 1;
      step.with = k.with;
      workflow.steps.push_back(std::move(step));
      c.workflows.push_back(std::move(workflow));
    }
  });
  if (HasFatalFailure()) return;
  const std::map<std::string, std::string> vault = Snapshot("vault");

  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    const ClientRun got = Client({"workflows", "preflight", k.id, "--json"});
    auto answer = base::json::Parse(got.out);
    ASSERT_TRUE(answer.has_value()) << got.out << got.err;
    const base::json::Value* message = answer->Find("message");
    if (k.refusal.empty()) {
      EXPECT_EQ(got.code, 0) << got.out << got.err;
      continue;
    }
    EXPECT_EQ(got.code, 1) << got.out << got.err;
    ASSERT_NE(message, nullptr) << got.out;
    for (const std::string& holds : k.refusal) EXPECT_THAT(message->text(), HasSubstr(holds));
    // A refused copy names its destination, never the temporary file it would have made.
    EXPECT_THAT(message->text(), ::testing::Not(HasSubstr(".corvane-workflow")));
  }
  // Nothing was made: not the copy that would pass, nor a temporary file beside either copy.
  EXPECT_FALSE(std::filesystem::exists(Alice("public.pem")));
  EXPECT_TRUE(std::filesystem::is_empty(Alice("rootsub")));
  EXPECT_EQ(Snapshot("vault"), vault);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.Join("accounts/alice"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".corvane")) << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 4u) << "account.pem, shared, evil and rootsub";
}

}  // namespace
}  // namespace corvane::cli::guarded_paths_journey
