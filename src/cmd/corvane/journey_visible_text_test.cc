// Texts from outside reach a person's terminal and the system journal only as text, through the
// running service: `corvane run` registered with the fake platform (platform_agent_peer.h). The
// real producers put texts that a terminal would obey (window titles, screen clears, C1
// controls), that the journal would store as binary data (DEL, noncharacters, invalid UTF-8), or
// that reorder what is read (a right-to-left override), where the client reads them: the
// platform's Private CA offer and its error details, its dashboard proposals, the certificate of
// a TLS endpoint the service monitors, and the name another account gives a file in a folder the
// service watches. Every byte each command prints is then visible text that shows the escape of
// each such character, readable text (accents, emoji) stays as it is, --json documents read back
// to the original strings, each line the service writes is text to the journal, and each event
// the service sends to the system log has only the lines it makes: a file named with a line feed
// and what reads as an attribute line adds none.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "assignments/records.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/json/bind.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/strings.h"
#include "cmd/corvane/peer_proposal.h"
#include "cmd/corvane/platform_agent_peer.h"
#include "cmd/corvane/test_visible.h"
#include "config/config.h"
#include "config/test_configs.h"
#include "platform/event_log.h"
#include "platform/test_support.h"
#include "privateca/ca.h"
#include "testing/fake_platform.h"
#include "testing/openssl_server.h"
#include "testing/pki.h"
#include "testing/platform_routes.h"

// A namespace of its own: the journeys compile together as one translation unit.
namespace corvane::cli::visible_text_journey {
namespace {

using ::testing::HasSubstr;

// One text an outside source may hold, and how the client must show it.
struct Hostile {
  std::string_view name;
  std::string raw;
  // A text line shows one of these; the first is the escape of base::Visible, the others the
  // same character as a JSON document escapes it. Readable texts show as they are.
  std::vector<std::string> in_text;
  // A --json document shows one of these.
  std::vector<std::string> in_json;
  // A C0 control or DEL: the agent turns these into spaces in the platform's error details.
  bool c0 = false;
  // A control character (C0, DEL or C1): refused in a proposal's checked texts.
  bool control = false;
  // No part of valid UTF-8: only texts taken as bytes (alternative names, file names) carry it,
  // and the service keeps every outside text as valid UTF-8 by dropping such bytes, so an output
  // need not show it at all; where it does, it shows as its escape.
  bool invalid = false;
};

const std::vector<Hostile>& Texts() {
  static const std::vector<Hostile> texts{
      {.name = "window title",
       .raw = "\x1b]0;owned\x07",
       .in_text = {R"(\x1b]0;owned\a)", R"(\u001b]0;owned\u0007)"},
       .in_json = {R"(\u001b]0;owned\u0007)"},
       .c0 = true,
       .control = true},
      {.name = "screen clear",
       .raw = "\x1b[2J\x1b[H",
       .in_text = {R"(\x1b[2J\x1b[H)", R"(\u001b[2J\u001b[H)"},
       .in_json = {R"(\u001b[2J\u001b[H)"},
       .c0 = true,
       .control = true},
      {.name = "C1 CSI",
       .raw = "\u009b",
       .in_text = {R"(\u009b)"},
       .in_json = {R"(\u009b)"},
       .control = true},
      {.name = "next line",
       .raw = "\u0085",
       .in_text = {R"(\u0085)"},
       .in_json = {R"(\u0085)"},
       .control = true},
      {.name = "DEL",
       .raw = "\x7f",
       .in_text = {R"(\x7f)", R"(\u007f)"},
       .in_json = {R"(\u007f)"},
       .c0 = true,
       .control = true},
      {.name = "U+FFFE", .raw = "\uFFFE", .in_text = {R"(\ufffe)"}, .in_json = {R"(\ufffe)"}},
      {.name = "U+FDD0", .raw = "\uFDD0", .in_text = {R"(\ufdd0)"}, .in_json = {R"(\ufdd0)"}},
      {.name = "right-to-left override",
       .raw = "\u202E",
       .in_text = {"\u202E", R"(\u202e)"},
       .in_json = {"\u202E", R"(\u202e)"}},
      {.name = "invalid UTF-8",
       .raw = "\xff",
       .in_text = {R"(\xff)", R"(\ufffd)"},
       .in_json = {R"(\ufffd)"},
       .invalid = true},
      {.name = "accents", .raw = "café", .in_text = {"café"}, .in_json = {"café"}},
      {.name = "emoji", .raw = "\U0001F510", .in_text = {"\U0001F510"}, .in_json = {"\U0001F510"}},
  };
  return texts;
}

// The texts a source carries.
using Selection = std::function<bool(const Hostile&)>;
// Bytes: X.509 alternative names (IA5String) and file names.
const Selection kBytes = [](const Hostile&) { return true; };
// Unicode text: JSON strings, X.509 names in UTF8String.
const Selection kUnicode = [](const Hostile& h) { return !h.invalid; };
// The platform's error details as the agent keeps them.
const Selection kDetail = [](const Hostile& h) { return !h.invalid && !h.c0; };
// A proposal's texts that pass the agent's control-character checks.
const Selection kNoControls = [](const Hostile& h) { return !h.invalid && !h.control; };

std::vector<const Hostile*> Select(const Selection& carried) {
  std::vector<const Hostile*> out;
  for (const Hostile& h : Texts()) {
    if (carried(h)) out.push_back(&h);
  }
  return out;
}

// `prefix` and the raw texts of the selection, each after a space.
std::string Joined(std::string_view prefix, const Selection& carried) {
  std::string out(prefix);
  for (const Hostile* h : Select(carried)) out += " " + h->raw;
  return out;
}

// `s` as a failure message may print it: the hostile texts must not reach the terminal of the
// person reading the test's output either.
std::string Printable(std::string_view s) {
  return base::Visible(s, {.line_breaks = true, .direction = true});
}

bool JSONCommand(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--json") != args.end();
}

// Whether a string of the document (a value or a member name) holds `piece`.
bool HoldsString(const base::json::Value& value, std::string_view piece, bool whole) {
  const auto matches = [&](const std::string& s) {
    return whole ? s == piece : s.find(piece) != std::string::npos;
  };
  if (value.is_string()) return matches(value.text());
  for (const base::json::Value& item : value.items()) {
    if (HoldsString(item, piece, whole)) return true;
  }
  for (const base::json::Member& m : value.object().members()) {
    if (matches(m.key) || HoldsString(m.value, piece, whole)) return true;
  }
  return false;
}

// One command and what it must show.
struct Shown {
  std::vector<std::string> args;
  int code = 0;
  // The texts that its standard output shows.
  Selection out{};
  // The texts that its standard error shows.
  Selection err{};
  // Strings a --json document holds exactly (the original texts of whole fields).
  std::vector<std::string> whole{};
  // Text its standard error holds.
  std::string err_holds{};
};

class VisibleTextJourney : public PlatformAgentPeerTest {
 protected:
  // The system logger's socket of the service is the test's own: the service sends its error
  // records there. On a host without one, the cover makes it in an overlay of the service's /dev,
  // which then lacks the host's terminals; the service needs none.
  void SetUp() override {
    auto log = platform::testing::DatagramReceiver::Bind(tmp_.Join("log"));
    ASSERT_TRUE(log.has_value()) << log.error().message();
    system_log_.emplace(std::move(*log));
    PlatformAgentPeerTest::SetUp();
  }

  std::vector<Cover> Covers() const override {
    std::vector<Cover> covers = PlatformAgentPeerTest::Covers();
    covers.push_back({tmp_.Join("log"), std::string(platform::kSystemLogSocket)});
    return covers;
  }

  void TearDown() override {
    const bool ran = agent_.has_value();
    PlatformAgentPeerTest::TearDown();
    if (!ran) return;
    // What the service wrote to its standard output and standard error reaches the journal under
    // a service manager, and so do its system log records: each must stay text there.
    for (const std::string_view file : {"service.out", "service.err"}) {
      const std::string text = testing::ReadText(tmp_.Join(file));
      for (std::string_view line : base::Split(text, '\n')) {
        EXPECT_TRUE(platform::testing::SystemLogText(line))
            << file << " holds a line the journal keeps as binary data: " << Printable(line);
      }
    }
    for (const std::string& record : SystemLogRecords()) {
      EXPECT_TRUE(platform::testing::SystemLogText(record))
          << "the journal keeps a system log record as binary data: " << Printable(record);
    }
    ExpectOnlyTheServicesLines();
  }

  // The system log records the service sent so far, in order.
  const std::vector<std::string>& SystemLogRecords() {
    for (std::string& record : system_log_->Drain()) system_log_records_.push_back(record);
    return system_log_records_;
  }

  // Every system log record's text has the lines the service makes of one of its error records
  // (which its standard output holds as JSON) and no other: the message, then one "Key: value"
  // line per attribute that has a value, in key order. A line break inside an outside text adds
  // none. A record the service host wrote as plain text is one line.
  void ExpectOnlyTheServicesLines() {
    std::vector<std::vector<std::string>> made;  // the lines' beginnings, one list per record
    const std::string out = testing::ReadText(tmp_.Join("service.out"));
    for (std::string_view line : base::Split(out, '\n')) {
      auto record = base::json::Parse(line);
      if (!record || !record->is_object()) continue;
      const base::json::Value* level = record->Find("level");
      const base::json::Value* msg = record->Find("msg");
      if (level == nullptr || level->text() != "ERROR" || msg == nullptr) continue;
      std::map<std::string, const base::json::Value*> kept;
      for (const base::json::Member& m : record->object().members()) kept[m.key] = &m.value;
      std::vector<std::string> lines = {base::Visible(msg->text())};
      for (const auto& [key, value] : kept) {
        if (key.empty() || key == "time" || key == "level" || key == "msg") continue;
        if (value->is_null()) continue;
        if (value->is_string() && (value->text().empty() || value->text() == "<nil>")) continue;
        std::string label = key;
        label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
        std::replace(label.begin() + 1, label.end(), '_', ' ');
        lines.push_back(label + ": ");
      }
      made.push_back(std::move(lines));
    }
    for (const std::string& datagram : SystemLogRecords()) {
      const size_t header = datagram.find("]: ");
      ASSERT_NE(header, std::string::npos) << Printable(datagram);
      const std::vector<std::string_view> lines =
          base::Split(std::string_view(datagram).substr(header + 3), '\n');
      if (lines.size() == 1) continue;
      const bool matches = std::any_of(made.begin(), made.end(), [&](const auto& own) {
        if (own.size() != lines.size() || lines[0] != own[0]) return false;
        for (size_t i = 1; i < own.size(); ++i) {
          if (!lines[i].starts_with(own[i])) return false;
        }
        return true;
      });
      EXPECT_TRUE(matches) << "a system log record holds lines the service did not make: "
                           << Printable(datagram);
    }
  }

  // Runs the command, which must answer `code`: each of its two outputs is visible text, shows
  // every text of its selection as its form (text or --json) escapes it, and a --json output
  // reads back to the original texts.
  void ExpectVisible(const Shown& c) {
    const ClientRun got = ClientWhenNotBusy(c.args);
    const std::string line = fmt::format("{}", fmt::join(c.args, " "));
    SCOPED_TRACE(line);
    EXPECT_EQ(got.code, c.code) << "out: " << Printable(got.out) << "\nerr: " << Printable(got.err);
    EXPECT_TRUE(testing::IsVisibleText(got.out)) << "standard output of " << line;
    EXPECT_TRUE(testing::IsVisibleText(got.err)) << "standard error of " << line;
    const bool json = JSONCommand(c.args);
    const auto shows = [&](const std::string& output, const Selection& carried,
                           std::string_view stream) {
      if (!carried) return;
      std::string missing;
      for (const Hostile* h : Select(carried)) {
        if (h->invalid) continue;
        const std::vector<std::string>& forms =
            json && stream == "standard output" ? h->in_json : h->in_text;
        const bool found = std::any_of(forms.begin(), forms.end(), [&](const std::string& f) {
          return output.find(f) != std::string::npos;
        });
        if (!found) missing += fmt::format("\n  the {} as {}", h->name, Printable(forms.front()));
      }
      EXPECT_TRUE(missing.empty()) << stream << " does not show" << missing << "\n"
                                   << Printable(output);
    };
    shows(got.out, c.out, "standard output");
    shows(got.err, c.err, "standard error");
    if (!c.err_holds.empty()) {
      EXPECT_THAT(got.err, HasSubstr(c.err_holds));
    }
    if (!json) return;
    auto doc = base::json::Parse(got.out);
    ASSERT_TRUE(doc.has_value()) << "not one JSON document: " << Printable(got.out);
    if (c.out) {
      for (const Hostile* h : Select(c.out)) {
        if (h->invalid) continue;
        EXPECT_TRUE(HoldsString(*doc, h->raw, false))
            << "no string holds the " << h->name << ": " << Printable(got.out);
      }
    }
    for (const std::string& s : c.whole) {
      EXPECT_TRUE(HoldsString(*doc, s, true))
          << "no string is " << Printable(s) << ": " << Printable(got.out);
    }
  }

  // Applies the running configuration as `change` leaves it.
  void ApplyConfig(const std::function<void(config::Config&)>& change) {
    config::Config current;
    ASSERT_TRUE(base::json::DecodeLenient(base::json::Write(CurrentConfig()), current));
    change(current);
    ASSERT_TRUE(
        platform::testing::WriteFile(tmp_.Join("config.json"), base::json::Marshal(current)));
    const ClientRun applied =
        ClientWhenNotBusy({"config", "apply", "--file", tmp_.Join("config.json")});
    ASSERT_EQ(applied.code, 0) << Printable(applied.err) << Printable(applied.out);
  }

  std::optional<platform::testing::DatagramReceiver> system_log_;
  std::vector<std::string> system_log_records_;
};

// ---------------------------------------------------------------------------------------------
// The platform's Private CA offer, and the platform's error details.

constexpr std::string_view kCAID = "6b1d3f5a-7c9e-4b2d-8f0a-1c3e5a7b9d2f";
constexpr std::string_view kCAListPath = "/api/v1/private-cas/agent/all";

class PrivateCATextJourney : public VisibleTextJourney {
 protected:
  void SetUp() override {
    const base::Time now = base::SystemClock().Now();
    const auto ca = [&](std::string common_name, const corvane::testing::Cert* issuer) {
      return corvane::testing::MakeCert({.subject = {{"CN", std::move(common_name)}},
                                         .not_before = now.Add(-base::kHour * 24 * 30),
                                         .not_after = now.Add(base::kHour * 24 * 365 * 5),
                                         .is_ca = true},
                                        issuer);
    };
    const corvane::testing::Cert root = ca(root_name_, nullptr);
    const corvane::testing::Cert issuing = ca(issuing_name_, &root);
    privateca::CA record;
    record.ID = std::string(kCAID);
    record.Label = label_;
    record.Mode = "subordinate";
    record.Status = "active";
    record.SubjectCN = issuing_name_;
    record.MaxValidityDays = 397;
    record.CRLURL = "http://crl.test/private.crl";
    record.CertificatePEM = issuing.PEM();
    record.ChainPEM = issuing.PEM();
    record.RootPEM = root.PEM();
    platform_.Answer("GET", std::string(kCAListPath),
                     {.body = "[" + base::json::Marshal(record) + "]"});
    // The CA refuses every request with a detail that carries the texts.
    platform_.Answer("POST", "/api/v1/private-cas/" + std::string(kCAID) + "/issue",
                     {.status = 422, .body = DetailBody("CSR refused")});
    VisibleTextJourney::SetUp();
  }

  static std::string DetailBody(std::string_view prefix) {
    base::json::Object body;
    body.Set("detail", base::json::Value::String(Joined(prefix, kUnicode)));
    return base::json::Marshal(base::json::Value::MakeObject(std::move(body)));
  }

  const std::string label_ = Joined("CA", kUnicode);
  const std::string root_name_ = Joined("Root", kUnicode);
  const std::string issuing_name_ = Joined("Issuing", kUnicode);
};

TEST_F(PrivateCATextJourney, TheOfferAndTheRefusalsShowAsText) {
  const std::string id(kCAID);
  ExpectVisible({.args = {"private-ca", "refresh"}, .out = kUnicode});
  ExpectVisible({.args = {"private-ca", "refresh", "--json"}, .out = kUnicode});
  for (const Shown& c : std::vector<Shown>{
           {.args = {"private-ca", "list"}, .out = kUnicode},
           {.args = {"private-ca", "list", "--json"},
           .out = kUnicode,
           .whole = {label_, root_name_, issuing_name_}},
           // Without a console the trust dialog shows the CA and its root, then refuses.
           {.args = {"private-ca", "trust", id},
           .code = 1,
           .err = kUnicode,
           .err_holds = "not installed; confirm interactively"},
           {.args = {"private-ca", "trust", id, "--json"}, .code = 1, .err = kUnicode},
           {.args = {"private-ca", "trust", id, "--fingerprint", std::string(64, 'a')},
           .code = 1,
           .err = kUnicode},
       }) {
    ExpectVisible(c);
  }

  // The administrator decides from the dialog's lines: there the override too shows as its
  // escape, so that the CA's name and its root's read in the order they are written.
  const ClientRun trust = Client({"private-ca", "trust", id});
  EXPECT_TRUE(testing::IsVisibleText(trust.err, true));
  EXPECT_THAT(trust.err, HasSubstr(R"(\u202e)"));

  // A certificate of the CA: the platform refuses its request with a detail of its own, which
  // the failed job, the status and the activity log show.
  ApplyConfig([&](config::Config& c) {
    config::Certificate certificate = config::fixtures::PrivateCACertificate("refused");
    certificate.private_ca->api_base = platform_.Origin();
    certificate.private_ca->ca_id = id;
    certificate.domains = {"refused.internal.example"};
    certificate.key_type = "ec256";
    c.certificates = {std::move(certificate)};
  });
  if (HasFatalFailure()) return;
  const ClientRun queued = ClientWhenNotBusy({"certificates", "issue", "refused", "--json"});
  ASSERT_EQ(queued.code, 0) << Printable(queued.err);
  auto job = base::json::Parse(queued.out);
  ASSERT_TRUE(job.has_value() && job->Find("id") != nullptr) << Printable(queued.out);
  const std::string job_id = job->Find("id")->text();
  const ClientRun ended = Await({"jobs", "get", job_id, "--json"}, [](const ClientRun& got) {
    return got.out.find(R"("phase":"failed")") != std::string::npos;
  });
  ASSERT_THAT(ended.out, HasSubstr(R"("phase":"failed")")) << Printable(ended.out);
  for (const Shown& c : std::vector<Shown>{
           {.args = {"jobs", "get", job_id}, .out = kDetail},
           {.args = {"jobs", "get", job_id, "--json"}, .out = kDetail},
           {.args = {"status"}, .out = kDetail},
           {.args = {"status", "--json"}, .out = kDetail},
           {.args = {"logs"}, .out = kDetail},
           {.args = {"logs", "--json"}, .out = kDetail},
       }) {
    ExpectVisible(c);
  }

  // The platform withdraws the offer with a detail; the next refresh the service makes shows it.
  platform_.Answer("GET", std::string(kCAListPath),
                   {.status = 403, .body = DetailBody("offer withdrawn")});
  const ClientRun withdrawn = Await({"private-ca", "refresh", "--json"}, [](const ClientRun& got) {
    return got.out.find("offer withdrawn") != std::string::npos;
  });
  ASSERT_THAT(withdrawn.out, HasSubstr("offer withdrawn")) << Printable(withdrawn.out);
  for (const Shown& c : std::vector<Shown>{
           {.args = {"private-ca", "refresh"}, .out = kDetail},
           {.args = {"private-ca", "refresh", "--json"}, .out = kDetail},
           {.args = {"private-ca", "list"}, .out = kDetail},
           {.args = {"status", "--json"}, .out = kDetail},
       }) {
    ExpectVisible(c);
  }
}

// ---------------------------------------------------------------------------------------------
// The platform's dashboard proposals.

// Accepted: its texts carry no control character.
constexpr std::string_view kAcceptedID = "0a2c4e6f-8b1d-4c3e-9f5a-7b9d1f3a5c70";
// Refused for its note, the first of its texts the agent judges that carries controls.
constexpr std::string_view kNoteID = "1b3d5f7a-9c2e-4d4f-8a6b-8c0e2a4b6d81";
// Refused at once for its template; every other text of it carries the texts too.
constexpr std::string_view kEverywhereID = "2c4e6a8b-0d3f-4e5a-9b7c-9d1f3b5c7e92";

class AssignmentTextJourney : public VisibleTextJourney {
 protected:
  void SetUp() override {
    for (std::string_view id : {kAcceptedID, kNoteID, kEverywhereID}) {
      corvane::testing::ServeAssignmentStatus(platform_, id,
                                              {{.body = R"({"state":"seen","revision":1})"}});
    }
    // Nothing is proposed until the configuration holds the account and delegation the accepted
    // proposal needs.
    list_.SetList(PeerProposalList({}), "\"v1\"");
    VisibleTextJourney::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ApplyConfig([](config::Config& c) {
      c.accounts.push_back(config::fixtures::LetsEncryptAccount());
      c.delegations.push_back(config::fixtures::DelegationFor("example.org"));
    });
    if (HasFatalFailure()) return;
    list_.SetList(PeerProposalList({Accepted(), RefusedForItsNote(), RefusedEverywhere()}), "\"v2\"");
    // The service's own poll may have asked a moment ago, and a refresh then shows what it has:
    // ask until all three proposals are judged.
    const ClientRun listed =
        Await({"assignments", "list", "--all", "--json"}, [&](const ClientRun& got) {
          const bool all = got.out.find(std::string(kAcceptedID)) != std::string::npos &&
                           got.out.find(std::string(kNoteID)) != std::string::npos &&
                           got.out.find(std::string(kEverywhereID)) != std::string::npos;
          if (!all) (void)Client({"assignments", "refresh"});
          return all;
        });
    ASSERT_THAT(listed.out, HasSubstr(std::string(kEverywhereID)))
        << "the proposals never showed: " << Printable(listed.out) << Printable(listed.err);
  }

  static assignments::Assignment Accepted() {
    assignments::Assignment a = PeerProposal(kAcceptedID, 1);
    a.note = Joined("Note", kNoControls);
    a.created_by = Joined("Creator", kNoControls);
    a.variables.Set("store_name", base::json::Value::String(Joined("Store", kNoControls)));
    return a;
  }

  static assignments::Assignment RefusedForItsNote() {
    assignments::Assignment a = PeerProposal(kNoteID, 1);
    a.certificate.id = "asg-note";
    a.note = Joined("Note", kUnicode);
    a.created_by = Joined("Creator", kUnicode);
    return a;
  }

  static assignments::Assignment RefusedEverywhere() {
    assignments::Assignment a = PeerProposal(kEverywhereID, 1);
    a.template_ = {.id = Joined("tpl", kUnicode), .version = Joined("v", kUnicode)};
    a.certificate.id = Joined("cert", kUnicode);
    a.certificate.domains = {Joined("www", kUnicode)};
    a.issuer.account_id = Joined("acct", kUnicode);
    a.note = Joined("Note", kUnicode);
    a.created_by = Joined("Creator", kUnicode);
    a.variables.Set(Joined("name", kUnicode), base::json::Value::String(Joined("value", kUnicode)));
    return a;
  }

  corvane::testing::AssignmentListRoute list_{platform_};
  corvane::testing::CapabilitiesRoute capabilities_{platform_};
};

TEST_F(AssignmentTextJourney, ProposalsShowAsTextAndTheirRefusalsStand) {
  const std::string accepted(kAcceptedID), note(kNoteID), everywhere(kEverywhereID);
  const std::string note_text = Joined("Note", kUnicode);
  for (const Shown& c : std::vector<Shown>{
           // The refresh shows the live proposals.
           {.args = {"assignments", "refresh"}},
           {.args = {"assignments", "refresh", "--json"}, .out = kNoControls},
           {.args = {"assignments", "list", "--all"}, .out = kUnicode},
           {.args = {"assignments", "list", "--all", "--json"},
           .out = kUnicode,
           .whole = {note_text, Joined("cert", kUnicode), Joined("www", kUnicode)}},
           {.args = {"assignments", "show", accepted}, .out = kNoControls},
           {.args = {"assignments", "show", accepted, "--json"},
           .out = kNoControls,
           .whole = {Joined("Note", kNoControls), Joined("Creator", kNoControls),
                     Joined("Store", kNoControls)}},
           {.args = {"assignments", "show", note}, .out = kUnicode},
           {.args = {"assignments", "show", note, "--json"},
           .out = kUnicode,
           .whole = {note_text, Joined("Creator", kUnicode)}},
           {.args = {"assignments", "show", everywhere}, .out = kUnicode},
           {.args = {"assignments", "show", everywhere, "--json"},
           .out = kUnicode,
           .whole = {Joined("tpl", kUnicode), Joined("v", kUnicode), Joined("cert", kUnicode),
                     Joined("www", kUnicode), Joined("acct", kUnicode), Joined("name", kUnicode),
                     Joined("value", kUnicode), note_text, Joined("Creator", kUnicode)}},
           {.args = {"logs"}, .out = kUnicode},
           {.args = {"logs", "--json"}, .out = kUnicode},
       }) {
    ExpectVisible(c);
  }

  // The agent still decides as before: the controls refuse the note, the texts without them
  // await approval.
  const auto state = [&](const std::string& id) {
    const ClientRun got = Client({"assignments", "show", id, "--json"});
    auto doc = base::json::Parse(got.out);
    const base::json::Value* s = doc ? doc->Find("state") : nullptr;
    const base::json::Value* reason = doc ? doc->Find("reason") : nullptr;
    return (s != nullptr ? s->text() : "?") + ": " + (reason != nullptr ? reason->text() : "");
  };
  EXPECT_EQ(state(accepted), "awaiting_approval: ");
  EXPECT_EQ(state(note), "rejected: the note is too long or contains control characters");
  EXPECT_EQ(state(everywhere), "rejected: the template id is not a valid bundled template id");
}

// ---------------------------------------------------------------------------------------------
// A TLS endpoint's certificate, and the name another account gives a file.

// A file name whose line feed begins what reads as an attribute line of an event.
constexpr std::string_view kForgedName = "x\nJob id: forged.pem";

class MonitorTextJourney : public VisibleTextJourney {
 protected:
  void SetUp() override {
    // The endpoint's certificate carries the texts in its names: its subject and issuer as
    // UTF8String, its alternative names as the bytes IA5String holds.
    const corvane::testing::Cert issuer = corvane::testing::MakeCA(Joined("Issuer", kUnicode));
    std::vector<std::string> names = {Joined("alt", kBytes)};
    for (const Hostile& h : Texts()) names.push_back("alt-" + h.raw);
    const corvane::testing::Cert leaf = corvane::testing::MakeCert(
        {.subject = {{"O", Joined("Org", kUnicode)}, {"CN", Joined("Leaf", kUnicode)}},
         .dns_names = names},
        &issuer);
    ASSERT_TRUE(platform::testing::WriteFile(tmp_.Join("leaf.pem"), leaf.PEM()));
    ASSERT_TRUE(platform::testing::WriteFile(tmp_.Join("leaf.key"), leaf.key().PKCS8PEM()));
    ASSERT_TRUE(platform::testing::MakeDirectory(tmp_.Join("s_server")));
    auto server = corvane::testing::OpenSSLServer::Start(
        tmp_.Join("s_server"), {"-cert", tmp_.Join("leaf.pem"), "-key", tmp_.Join("leaf.key")});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);

    VisibleTextJourney::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;

    // Another account names files in the folder it may write to and the service watches: a
    // certificate, and a file that is none.
    const std::string folder = tmp_.Join("watched");
    ASSERT_TRUE(platform::testing::MakeDirectory(folder));
    ASSERT_TRUE(platform::testing::ChangeOwner(folder, platform::testing::kNobodySID,
                                               platform::testing::kNogroupSID));
    const corvane::testing::Cert dropped = corvane::testing::MakeCert(
        {.subject = {{"CN", "dropped.test"}}, .dns_names = {"dropped.test"}});
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {Joined("cert", kBytes) + ".pem", dropped.PEM()},
             {Joined("junk", kBytes) + ".pem", "not a certificate\n"},
             {std::string(kForgedName), "not a certificate\n"}}) {
      auto wrote = platform::testing::RunProgramAs(platform::testing::kNobodySID,
                                                   platform::testing::kNogroupSID, {},
                                                   {"/usr/bin/tee", folder + "/" + name}, content);
      ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
      ASSERT_EQ(wrote->exit_code, 0) << Printable(wrote->output);
    }

    ApplyConfig([&](config::Config& c) {
      config::Monitor endpoint;
      endpoint.id = "endpoint";
      endpoint.host = "127.0.0.1";
      endpoint.port = server_->port();
      endpoint.enabled = true;
      c.monitors = {std::move(endpoint)};
      config::FileMonitor files;
      files.id = "dropped";
      files.path = folder + "/*.pem";
      files.enabled = true;
      c.file_monitors = {std::move(files)};
    });
    if (HasFatalFailure()) return;
    const ClientRun queued = ClientWhenNotBusy({"certificates", "discover", "--json"});
    ASSERT_EQ(queued.code, 0) << Printable(queued.err) << Printable(queued.out);
    // Both sources are seen: the endpoint's certificate and the two files.
    const ClientRun seen = Await({"certificates", "inventory", "--json"}, [](const ClientRun& got) {
      return got.out.find("Leaf") != std::string::npos &&
             got.out.find("dropped.test") != std::string::npos &&
             got.out.find("junk") != std::string::npos;
    });
    ASSERT_THAT(seen.out, HasSubstr("junk")) << Printable(seen.out) << Printable(seen.err);
  }

  std::unique_ptr<corvane::testing::OpenSSLServer> server_;
};

TEST_F(MonitorTextJourney, EndpointNamesAndFileNamesShowAsText) {
  for (const Shown& c : std::vector<Shown>{
           {.args = {"certificates", "inventory"}, .out = kBytes},
           {.args = {"certificates", "inventory", "--json"},
           .out = kBytes,
           .whole = {Joined("Leaf", kUnicode), Joined("Issuer", kUnicode)}},
           {.args = {"status"}, .out = kBytes},
           {.args = {"status", "--json"}, .out = kBytes},
           {.args = {"logs"}},
           {.args = {"logs", "--json"}},
       }) {
    ExpectVisible(c);
  }

  // The scan's error record of the file whose name holds a line feed reached the system log as
  // one event, the line feed shown as its escape on the lines of the location and the error; no
  // line of it is the name's second line. TearDown checks every line of every event.
  const std::string shown = base::Visible(kForgedName);
  const std::vector<std::string>& records = SystemLogRecords();
  const auto forged = std::find_if(records.begin(), records.end(), [&](const std::string& record) {
    return record.find(shown) != std::string::npos;
  });
  ASSERT_TRUE(forged != records.end()) << "no system log record names the file";
  EXPECT_THAT(*forged, HasSubstr("Certificate scan failed\n"));
  EXPECT_THAT(*forged, HasSubstr("\nLocation: " + tmp_.Join("watched") + "/" + shown + "\n"));
  EXPECT_THAT(*forged, ::testing::Not(HasSubstr("\nJob id: forged.pem"))) << Printable(*forged);
}

}  // namespace
}  // namespace corvane::cli::visible_text_journey
