// The configuration lock commands on a scratch data directory, and the private CA root trust
// commands against a service stand-in that serves a CA record made at test time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "base/json/bind.h"
#include "base/strings.h"
#include "cmd/corvane/config_lock.h"
#include "cmd/corvane/entry.h"
#include "cmd/corvane/test_input.h"
#include "configlock/configlock.h"
#include "ipc/call.h"
#include "platform/test_support.h"
#include "privateca/ca.h"
#include "testing/pki.h"

namespace corvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Each test runs the client in process through `runWith`, with string streams and a `Service` in
// place of the pipe, then checks exit code, both outputs and the recorded calls. The trust tests
// build one CA record from a fresh root and let the client fetch it, so expected fingerprints are
// computed from that same root. The lock tests use real files instead: they read the lock back
// with `configlock::Read` and compare it with what the command printed. Recorded calls and lock
// files last for the whole test, so several runs in one test build on each other unless the calls
// are cleared.
constexpr std::string_view kCAID = "5a7c3e1f-2b4d-4e6f-8a9b-0c1d2e3f4a5b";

// What one run left behind. `calls` is a copy of everything the service recorded so far, not just
// this run's share; the lock fixture leaves it empty.
struct TrustOutcome {
  int code;
  std::string out, err;
  std::vector<std::string> calls;  // "<command> <payload>"
};

// The service stand-in: private-ca.get answers `record`; trust and untrust answer `result`.
struct Service {
  // JSON text that is parsed anew on every call, so a test can swap it between two runs.
  std::string record;
  // The fingerprint is the literal FP rather than the real one, so an expected "SHA-256 FP" proves
  // that the client prints the service's answer and not its own value.
  std::string result = R"({"store":"LocalMachine\\Root","subject":"Test Root",)"
                       R"("fingerprint_sha256":"FP","already_trusted":false,)"
                       R"("usage":"serverAuth, clientAuth"})";
  bool down = false;
  std::vector<std::string> calls;

  // Both lambdas hold `this`, so the Service must outlive the run that uses its connector.
  Connector connector() {
    return [this](std::string_view) -> CallFunction {
      return [this](const base::Context&, std::string_view command,
                    const base::SecretBuffer& payload) -> base::Result<ipc::Response> {
        // Recorded before the `down` check, so a call that fails still counts.
        calls.push_back(std::string(command) + " " + std::string(payload.view()));
        if (down) return base::Fail(ipc::kErrLocalAgentUnavailable);
        ipc::Response response{.ok = true, .code = "", .message = "", .data = std::nullopt};
        // Any command but private-ca.get gets `result`. Text that does not parse leaves `data`
        // unset while the response still says ok.
        auto data = base::json::Parse(command == "private-ca.get" ? record : result);
        if (data) response.data = std::move(*data);
        return response;
      };
    };
  }
};

class PrivateCATrustCommandTest : public ::testing::Test {
 protected:
  // `root_` is already made when this body runs, because members are initialized first. The
  // expected fingerprint is taken from the CA read back out of the PEM, the same text the client
  // receives.
  PrivateCATrustCommandTest() {
    privateca::CA ca;
    ca.ID = std::string(kCAID);
    ca.Label = "Test CA";
    ca.SubjectCN = "Test Issuing CA";
    ca.Status = "active";
    ca.RootPEM = root_.PEM();
    service_.record = base::json::Marshal(ca);
    fingerprint_ = privateca::Fingerprint(*ca.Root());
  }
  // Takes the input by reference so that a test can pass a pseudo-terminal; `Run` passes fixed
  // bytes that report they are no console.
  TrustOutcome RunOn(std::vector<std::string> args, platform::StandardInput& in) {
    std::ostringstream out, err;
    const int code = runWith(std::move(args), {in, out, err}, service_.connector());
    return {code, out.str(), err.str(), service_.calls};
  }
  TrustOutcome Run(std::vector<std::string> args, std::string stdin_text = "") {
    testing::TextInput in(std::move(stdin_text));
    return RunOn(std::move(args), in);
  }
  // The record is compared as a whole string, so the key order and the lack of blanks in the
  // payload matter here.
  std::string TrustCall(std::string_view fp) {
    return R"(private-ca.trust {"id":")" + std::string(kCAID) +
           R"(","root_fingerprint_sha256":")" + std::string(fp) + R"("})";
  }

  corvane::testing::Cert root_ = corvane::testing::MakeCA("Test Root");
  Service service_;
  std::string fingerprint_;
};

// The "y" waiting on standard input must not count as consent, since the input is not a console.
// The refusal has to print the full fingerprint, so that it can be passed on the next attempt.
TEST_F(PrivateCATrustCommandTest, WithoutATerminalNothingIsInstalled) {
  TrustOutcome o = Run({"private-ca", "trust", std::string(kCAID)}, "y\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Corvane Private CA Test CA (" + std::string(kCAID) +
                       ")\n  root subject:     Test Root\n  root SHA-256:     " + fingerprint_ +
                       "\nnot installed; confirm interactively, or pass --fingerprint " +
                       fingerprint_ + " after reviewing the root out of band (or --yes)\n");
  EXPECT_THAT(o.calls, SizeIs(1)) << "only the CA was fetched";
}

TEST_F(PrivateCATrustCommandTest, TheTerminalsAnswer) {
  // Typed on a real pseudo-terminal in line mode; Ctrl-D (\x04) ends a line without a line feed,
  // and on an empty line is the end of input.
  struct Case {
    // The answers cover trimming and letter case (" YES "), a word that merely starts like yes
    // ("yep"), and an empty line, which means no. In "Yes\x04\x04" the first Ctrl-D hands over the
    // three letters and the second, with nothing pending, ends the input.
    std::string answer;
    bool installs;
  } cases[] = {{" YES \n", true},  {"y\n", true},    {"Yes\x04\x04", true}, {"\n", false},
               {"n\n", false},     {"yep\n", false}, {"\x04", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The service outlives each case; without this the counts below would include earlier cases.
    service_.calls.clear();
    auto terminal = platform::testing::PseudoTerminal::Open();
    ASSERT_TRUE(terminal.has_value()) << terminal.error().message();
    // Typed ahead, because `RunOn` returns only after the client has finished with its input.
    ASSERT_TRUE((*terminal)->Type(c.answer));
    TrustOutcome o = RunOn({"private-ca", "trust", std::string(kCAID)}, (*terminal)->console());
    EXPECT_THAT(o.err, HasSubstr("Install this root into the machine trust store (TLS server and "
                                 "client authentication only)? [y/N] "));
    if (c.installs) {
      EXPECT_EQ(o.code, 0) << o.err;
      // ASSERT rather than EXPECT, as the next line indexes the second call. The first is the
      // fetch of the CA.
      ASSERT_THAT(o.calls, SizeIs(2));
      EXPECT_EQ(o.calls[1], TrustCall(fingerprint_));
      EXPECT_EQ(o.out,
                "Root \"Test Root\" (SHA-256 FP) installed into LocalMachine\\Root, restricted to "
                "TLS server and client authentication.\n");
    } else {
      EXPECT_EQ(o.code, 1);
      EXPECT_THAT(o.calls, SizeIs(1));
      EXPECT_THAT(o.err, HasSubstr("not installed; confirm interactively"));
    }
  }
}

TEST_F(PrivateCATrustCommandTest, ArgumentsAndOutcomes) {
  const std::string id(kCAID);
  std::string other = fingerprint_;
  // Changes one digit to one that surely differs, e.g. "3f..." becomes "af..." and "a0..." becomes
  // "b0...". The value keeps its length and stays hexadecimal, so it passes the format check and
  // fails only in the comparison with the root.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  const std::string usage_trust =
      "private-ca trust requires the CA id shown by: corvane private-ca list (options: "
      "--fingerprint SHA256, --yes)\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // In this table 2 means the words or an option value were refused before any call, and 1 that
    // the run stopped after the CA was fetched.
    int code;
    // Looked for as a substring; an empty part leaves that stream unchecked.
    std::string out_part;
    std::string err_part;
    // A successful trust makes two calls, the fetch and the install; untrust sends just its own.
    size_t calls;
    std::string result = "";  // the service's trust answer, when not the default
  } cases[] = {
      {"reviewed fingerprint, upper case with blanks",
       {"private-ca", "trust", id, "--fingerprint", "  " + base::ToUpperASCII(fingerprint_) + " "},
       0, "installed into LocalMachine\\Root", "", 2},
      {"another root's fingerprint",
       {"private-ca", "trust", id, "--fingerprint", other}, 1, "",
       "the CA root does not match the reviewed fingerprint (expected " + other +
           ", the platform publishes " + fingerprint_ + ")",
       1},
      {"63 digits", {"private-ca", "trust", id, "--fingerprint", fingerprint_.substr(1)}, 2, "",
       "--fingerprint must be the root's SHA-256 as 64 hexadecimal characters\n", 0},
      {"--yes anywhere, twice", {"private-ca", "trust", "--yes", id, "--yes"}, 0,
       "installed into", "", 2},
      {"already trusted", {"private-ca", "trust", id, "--yes"}, 0,
       "Root \"Test Root\" (SHA-256 FP) is already trusted by this machine (LocalMachine\\Root, "
       "restricted to TLS server and client authentication).\n",
       "", 2,
       R"({"store":"LocalMachine\\Root","subject":"Test Root","fingerprint_sha256":"FP",)"
       R"("already_trusted":true,"usage":"serverAuth, clientAuth"})"},
      {"untrust of an absent root", {"private-ca", "untrust", id}, 0,
       "No trust anchor with SHA-256 FP is installed (LocalMachine\\Root).\n", "", 1,
       R"({"store":"LocalMachine\\Root","subject":"","fingerprint_sha256":"FP",)"
       R"("already_trusted":false})"},
      {"untrust of an installed root", {"private-ca", "untrust", id, "--fingerprint", fingerprint_},
       0, "Root \"Test Root\" (SHA-256 FP) removed from LocalMachine\\Root.\n", "", 1,
       R"({"store":"LocalMachine\\Root","subject":"Test Root","fingerprint_sha256":"FP",)"
       R"("already_trusted":false,"removed":true})"},
      {"no id", {"private-ca", "trust"}, 2, "", usage_trust, 0},
      {"not a UUID", {"private-ca", "trust", "ca-1"}, 2, "", usage_trust, 0},
      {"two ids", {"private-ca", "trust", id, id}, 2, "", usage_trust, 0},
      {"--fingerprint without a value", {"private-ca", "untrust", id, "--fingerprint"}, 2, "",
       "private-ca untrust requires the CA id shown by: corvane private-ca list (options: "
       "--fingerprint SHA256)\n",
       0},
      {"json failure", {"--json", "private-ca", "trust", id}, 1,
       R"({"ok":false,"message":"not installed; confirm interactively)", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.calls.clear();
    // The answer stays in place for the cases that follow. Those after the last override never get
    // as far as trust or untrust, so a new successful case placed there needs its own `result`.
    if (!c.result.empty()) service_.result = c.result;
    TrustOutcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_THAT(o.out, HasSubstr(c.out_part));
    EXPECT_THAT(o.err, HasSubstr(c.err_part));
    EXPECT_THAT(o.calls, SizeIs(c.calls));
  }
  // The untrust payload carries a fingerprint only when one was given.
  service_.calls.clear();
  Run({"private-ca", "untrust", id});
  // `at` throws if nothing was recorded, which fails the test instead of reading past the end.
  EXPECT_EQ(service_.calls.at(0), R"(private-ca.untrust {"id":")" + id + R"("})");
}

TEST_F(PrivateCATrustCommandTest, FailuresExitOne) {
  service_.down = true;
  // With --yes the missing confirmation cannot be the cause of the exit code.
  TrustOutcome down = Run({"private-ca", "trust", std::string(kCAID), "--yes"});
  EXPECT_EQ(down.code, 1);
  service_.down = false;

  privateca::CA leaf_root;
  leaf_root.ID = std::string(kCAID);
  // A certificate that does parse but is no self-signed CA, so the refusal comes from the check of
  // the root itself.
  corvane::testing::Cert leaf = corvane::testing::MakeCert({}, &root_);
  leaf_root.RootPEM = leaf.PEM();
  service_.record = base::json::Marshal(leaf_root);
  TrustOutcome not_root = Run({"private-ca", "trust", std::string(kCAID), "--yes"});
  EXPECT_EQ(not_root.code, 1);
  // The expected text stops at the colon; the detail behind it is not pinned.
  EXPECT_THAT(not_root.err,
              HasSubstr("the CA root published by the platform is not a self-signed CA "
                        "certificate: "));
  service_.record = R"({"id":"x"})";
  TrustOutcome no_root = Run({"private-ca", "trust", std::string(kCAID), "--yes"});
  EXPECT_EQ(no_root.err, "the service did not return the CA root\n");
}

class ConfigLockCommandTest : public ::testing::Test {
 protected:
  TrustOutcome Run(std::vector<std::string> args) {
    // Appended last, even after an option that lacks its value: "lock --reason" becomes "lock
    // --reason --data DIR" and must still be refused, not take "--data" as the reason.
    args.push_back("--data");
    args.push_back(dir_.path());
    testing::TextInput in;
    std::ostringstream out, err;
    // The temporary Service lives until the end of this full expression, so the connector's
    // pointer to it stays valid throughout the run.
    const int code = runWith(std::move(args), {in, out, err}, Service{}.connector());
    return {code, out.str(), err.str(), {}};
  }
  std::string Path() { return configlock::Path(dir_.path()); }

  // Each test gets a new fixture and so its own directory, while the runs within one test share
  // it.
  platform::testing::TempDir dir_;
};

TEST_F(ConfigLockCommandTest, LockStatusUnlock) {
  ASSERT_EQ(Run({"lock", "--reason", "maintenance window"}).code, 0);
  configlock::State state = configlock::Read(Path());
  ASSERT_TRUE(state.locked) << state.error;
  EXPECT_EQ(state.reason, "maintenance window");
  TrustOutcome status = Run({"lock", "status"});
  EXPECT_EQ(status.code, 0);
  // Time and user vary between runs, so the expected line is built from the state read from the
  // file.
  EXPECT_EQ(status.out, "Configuration lock: on since " + state.since.FormatSeconds() + " by " +
                            state.by + " (maintenance window)\n");
  TrustOutcome json = Run({"lock", "status", "--json"});
  EXPECT_EQ(json.out, base::json::Marshal(state) + "\n");

  // A second lock replaces the first one entirely: the earlier reason is gone, not kept.
  ASSERT_EQ(Run({"lock"}).code, 0) << "locking again rewrites the document";
  EXPECT_TRUE(configlock::Read(Path()).reason.empty());

  TrustOutcome off = Run({"unlock"});
  EXPECT_EQ(off.out,
            "Configuration lock is off. Dashboard-assigned workflows can be approved again; the "
            "service applies the change within a minute.\n");
  EXPECT_EQ(Run({"unlock"}).out, "Configuration lock was not on.\n");
  EXPECT_EQ(Run({"unlock", "--json"}).out, "{\"removed\":false}\n");
  EXPECT_EQ(Run({"lock", "status"}).out, "Configuration lock: off\n");
}

TEST_F(ConfigLockCommandTest, Refusals) {
  const std::string usage =
      "usage: corvane lock [--reason TEXT] | corvane lock status | corvane unlock\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {"status with a reason", {"lock", "status", "--reason", "x"}, 2, usage},
      {"another word", {"lock", "now"}, 2, usage},
      {"unlock with a word", {"unlock", "all"}, 2, usage},
      {"reason without a value", {"lock", "--reason"}, 2, "--reason requires a value\n"},
      {"201 characters", {"lock", "--reason", std::string(201, 'r')}, 2,
       "the configuration lock reason must be one line of at most 200 characters\n"},
      {"a control character", {"lock", "--reason", "a\tb"}, 2,
       "the configuration lock reason must be one line of at most 200 characters\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustOutcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
    // The directory is shared by the cases, so a lock written by one refusal would also show in
    // the next ones.
    EXPECT_FALSE(configlock::Read(Path()).locked) << "nothing written";
  }
  // The limit is inclusive: 200 characters pass here, 201 were refused above. The blank reason
  // then replaces this one and is stored as empty.
  ASSERT_EQ(Run({"lock", "--reason", std::string(200, 'r')}).code, 0);
  ASSERT_EQ(Run({"lock", "--reason", "   "}).code, 0);
  configlock::State blank = configlock::Read(Path());
  EXPECT_TRUE(blank.locked);
  EXPECT_TRUE(blank.reason.empty());
}

TEST_F(ConfigLockCommandTest, NotElevated) {
  // `lockTools` hands out shared state, so it is put back before the checks and later tests see
  // the original functions.
  LockTools saved = lockTools();
  // Makes the result independent of the account that runs the tests.
  lockTools().elevated = [] { return false; };
  TrustOutcome status = Run({"lock", "status"});
  TrustOutcome lock = Run({"lock"});
  lockTools() = saved;
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(status.err,
            "the configuration lock file is readable only by administrators and root; run corvane "
            "lock status elevated (Run as administrator) or with sudo, or read config_lock in "
            "corvane status\n");
  EXPECT_EQ(lock.code, 2);
  EXPECT_EQ(lock.err,
            "the configuration lock can only be changed from an elevated (Run as administrator) "
            "prompt\n");
  EXPECT_FALSE(configlock::Read(Path()).locked);
}

TEST_F(ConfigLockCommandTest, AnUnreadableLockCountsAsLocked) {
  // A directory in the place of the lock file cannot be read as a file even by root, whom
  // permission bits would not stop.
  ASSERT_TRUE(platform::testing::MakeDirectory(Path()));
  TrustOutcome status = Run({"lock", "status"});
  EXPECT_EQ(status.code, 0);
  // "on; " sets this apart from a readable lock, whose line goes on with "on since" and a time.
  EXPECT_THAT(status.out, ::testing::StartsWith("Configuration lock: on; "));
  EXPECT_THAT(status.out, HasSubstr("treated as locked"));
}

}  // namespace
}  // namespace corvane::cli
