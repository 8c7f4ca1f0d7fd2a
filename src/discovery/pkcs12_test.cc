/*
 * Checks PKCS#12 decoding from both sides of the process boundary. Archives made by the openssl
 * program go through the real child, which is this test program started again with the hidden
 * flag, while shell scripts put in the child's place show what the parent sends and how it reads
 * each way a child can end. Requests and responses are also built by hand here, so the wire format
 * is held to the tests' own bytes and not to the code that frames it. Tests that kill children
 * finish by waiting until none is left.
 */
#include "discovery/pkcs12.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "discovery/files.h"
#include "discovery/internal.h"
#include "discovery/test_util.h"
#include "platform/process.h"
#include "platform/test_support.h"
#include "testing/pki.h"

namespace corvane::discovery {
namespace {

namespace pki = corvane::testing;
using platform::testing::TempDir;
using testutil::Bytes;
using namespace std::chrono_literals;

// The parent keeps its texts private to its own source, so these are copies: a change of wording
// there must be made here too.
constexpr std::string_view kPasswordText = "PKCS#12 password is not configured or is incorrect";
constexpr std::string_view kUnavailable = "PKCS#12 decoder is unavailable";
constexpr std::string_view kSafetyLimit = "PKCS#12 archive exceeded the decoding safety limit";
constexpr std::string_view kInvalidResponse = "PKCS#12 decoder returned an invalid response";
constexpr std::string_view kTooMuch = "PKCS#12 decoder returned too much certificate data";
constexpr std::string_view kInvalidInput = "invalid PKCS#12 archive or password";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lengths are written as given and not taken from the body, so a case can announce more or
// less than it sends. A true frame such as 7, 2, "archivepw" is 8 + 4 + 4 + 9 = 25 bytes.
std::vector<uint8_t> Frame(std::string_view magic, uint32_t archive_len, uint32_t password_len,
                           std::string_view body) {
  std::vector<uint8_t> out(magic.begin(), magic.end());
  for (uint32_t v : {archive_len, password_len}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Big-endian like the frame's integers: 4194305 is 0x00400001 and gives the bytes 00 40 00 01.
std::string U32(uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  return out;
}

// The processes whose parent is this test program.
std::vector<int64_t> Children() {
  // The link's target is the reader's own process ID as text, which is why the parent ID below is
  // compared as text.
  std::string self = std::filesystem::read_symlink("/proc/self").string();
  std::vector<int64_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!base::AllDigits(name)) continue;
    // A process may end between the listing and this read; the text is then empty, no parenthesis
    // is found and the entry is skipped.
    std::string stat = ReadFile("/proc/" + name + "/stat");
    // The second field is the command name in parentheses and may itself hold spaces and
    // parentheses, so only the last one marks its end. In "12 (a) b) S 7", the text two places
    // after it is "S 7": the state, then the parent.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid == self) out.push_back(std::stoll(name));
  }
  return out;
}

// Waits for up to 12,000 turns of 5 ms, about 60 s, and goes on as soon as the count is zero. The
// scan of /proc then also catches a child outside that count, since one that ended but was not
// reaped is still listed under its parent.
void ExpectNoChildLeft() {
  // Children killed at their limit are reaped in the background, soon on an idle machine.
  for (int i = 0; i < 12'000 && platform::PendingBackgroundReaps() > 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(platform::PendingBackgroundReaps(), 0u);
  EXPECT_EQ(Children(), std::vector<int64_t>{});
}

class PKCS12Test : public ::testing::Test {
 protected:
  // An archive made by the openssl program holding the leaf, its key and `cas` in order.
  std::vector<uint8_t> Archive(const std::string& password, bool legacy,
                               const std::vector<pki::Cert>& cas) {
    // The names are fixed, so each call overwrites the files of the one before. The archive is
    // returned as bytes, which lets a test hold several at once.
    const std::string leaf = dir_.Join("leaf.pem"), key = dir_.Join("key.pem"),
                      certs = dir_.Join("cas.pem"), out = dir_.Join("out.p12");
    EXPECT_TRUE(platform::testing::WriteFile(leaf, leaf_.PEM()).has_value());
    EXPECT_TRUE(platform::testing::WriteFile(key, leaf_.key().PKCS8PEM()).has_value());
    std::string ca_pem;
    for (const auto& ca : cas) ca_pem += ca.PEM();
    EXPECT_TRUE(platform::testing::WriteFile(certs, ca_pem).has_value());
    // The password travels in the variable P12PASS, set below as the program's whole environment,
    // so any text, even an empty one, arrives without being read as an option.
    std::vector<std::string> args = {"pkcs12",   "-export",     "-in",   leaf,
                                     "-inkey",   key,           "-out",  out,
                                     "-passout", "env:P12PASS", "-name", "entry"};
    if (!cas.empty()) args.insert(args.end(), {"-certfile", certs});
    // This selects the older algorithms, which the child can decrypt only with OpenSSL's legacy
    // provider loaded.
    if (legacy) args.push_back("-legacy");
    platform::CappedSink errors(4096);
    auto run = platform::RunProgram(base::Context::Background(), {.program = "/usr/bin/openssl",
                                                                  .args = args,
                                                                  .env = {"P12PASS=" + password},
                                                                  .stderr_sink = &errors});
    // An EXPECT and not an ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The has_value check comes first so that a failed start does not reach the
    // status.
    EXPECT_TRUE(run.has_value() && run->status.exited && run->status.code == 0) << errors.data();
    std::string bytes = ReadFile(out);
    return {bytes.begin(), bytes.end()};
  }

  std::vector<pki::Cert> CAs(size_t n) {
    std::vector<pki::Cert> out;
    for (size_t i = 0; i < n; ++i) out.push_back(pki::MakeCA("CA " + std::to_string(i)));
    return out;
  }

  // With default options the child is /proc/self/exe, this very program; a test that wants a
  // script sets the executable.
  base::Result<std::vector<certificates::Certificate>> Decode(
      std::span<const uint8_t> archive, std::string_view password,
      const DecoderOptions& options = {}, const base::Context& ctx = base::Context::Background()) {
    return decodePKCS12Certificates(ctx, archive, Bytes(password), options);
  }

  // A stand-in decoder: a shell script in its own directory.
  std::string FakeDecoder(std::string_view name, std::string_view body) {
    const std::string path = dir_.Join(name);
    EXPECT_TRUE(
        platform::testing::WriteFile(path, "#!/bin/sh\n" + std::string(body) + "\n").has_value());
    // The script is started directly through its "#!" line, which needs the execute permission.
    EXPECT_TRUE(platform::testing::ChangeMode(path, 0755).has_value());
    return path;
  }

  TempDir dir_;
  pki::Cert leaf_ = pki::MakeCert({.subject = {{"CN", "archive leaf"}}});
};

TEST_F(PKCS12Test, BothProfilesDecodeInTheChild) {
  auto cas = CAs(2);
  for (bool legacy : {false, true}) {
    // The non-ASCII letter takes two bytes in UTF-8, so the password is 9 bytes for 8 letters and
    // must reach the child unchanged, under both profiles.
    auto archive = Archive("pässword", legacy, cas);
    auto certs = Decode(archive, "pässword");
    ASSERT_TRUE(certs.has_value()) << (legacy ? "legacy: " : "modern: ") << certs.error().message();
    ASSERT_EQ(certs->size(), 3u);
    EXPECT_TRUE(std::ranges::equal((*certs)[0].DER(), leaf_.DER()));
    // The archive's CA certificates follow, in the archive's order.
    EXPECT_TRUE(std::ranges::equal((*certs)[1].DER(), cas[0].DER()));
    EXPECT_TRUE(std::ranges::equal((*certs)[2].DER(), cas[1].DER()));
  }
}

TEST_F(PKCS12Test, TheFileProbeDecodesArchivesOfAnyExtensionCase) {
  auto archive = Archive("secret", false, {});
  // Only the name differs between the turns; the content is the same archive each time.
  for (const char* name : {"a.pfx", "b.P12", "c.Pfx"}) {
    const std::string path = dir_.Join(name);
    ASSERT_TRUE(platform::testing::WriteFile(path, testutil::Text(archive)).has_value());
    Observation row = CertificateFile(base::Context::Background(), testutil::Password("secret"),
                                      testutil::Monitor(path));
    EXPECT_EQ(row.error, "") << name;
    ASSERT_TRUE(row.certificate.has_value()) << name;
    EXPECT_EQ(row.certificate->Subject, "archive leaf");
    EXPECT_EQ(row.chain_der.size(), 1u);
  }
  ExpectNoChildLeft();
}

// A wrong password and bytes that are no archive both end the child with exit 41, so the parent
// cannot tell them apart and gives one text for both.
TEST_F(PKCS12Test, PasswordsAreCheckedInTheChild) {
  auto with_password = Archive("secret", false, {});
  auto without_password = Archive("", false, {});
  struct Case {
    const char* name;
    // A reference avoids copying the archives. The temporary in the "not an archive" case lives as
    // long as the array because the elements are initialized with braces.
    const std::vector<uint8_t>& archive;
    // The NUL case needs its explicit length of 7: "secret" and a zero byte. Cut at the zero it
    // would be the right password, so the case is refused only because the child looks for a NUL
    // before it calls PKCS12_parse.
    std::string password;
    std::string_view error;  // empty: decodes
  } cases[] = {
      {"right password", with_password, "secret", ""},
      {"wrong password", with_password, "Secret", kPasswordText},
      {"empty password for a protected archive", with_password, "", kPasswordText},
      {"empty password for an open archive", without_password, "", ""},
      {"password with a NUL byte", with_password, std::string("secret\0", 7), kPasswordText},
      {"not an archive", std::vector<uint8_t>(100, 0x30), "secret", kPasswordText},
  };
  for (const auto& c : cases) {
    auto certs = Decode(c.archive, c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(certs.has_value()) << c.name << ": " << certs.error().message();
      EXPECT_EQ(certs->size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(certs.has_value()) << c.name;
      EXPECT_EQ(certs.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(PKCS12Test, AnEndEntityAndSixtyThreeAuthoritiesAreTheLimit) {
  auto cas = CAs(64);
  // The end-entity certificate counts too: 63 authorities and the leaf make exactly 64.
  auto at_limit = Archive("pw", false, std::vector<pki::Cert>(cas.begin(), cas.begin() + 63));
  auto certs = Decode(at_limit, "pw");
  ASSERT_TRUE(certs.has_value()) << certs.error().message();
  EXPECT_EQ(certs->size(), 64u);

  // Now 1 + 64 = 65 is over the limit. The child reports this as a failed decode, so the password
  // text appears although the password is right.
  auto over = Decode(Archive("pw", false, cas), "pw");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), kPasswordText);  // the child's exit 41
}

TEST_F(PKCS12Test, InputLimitsAreCheckedBeforeAnyChildStarts) {
  // The fake marks its directory when it runs; the real check is that it does not.
  const std::string fake = FakeDecoder("decoder", ": > started; /bin/cat > /dev/null; exit 41");
  // The script writes to a relative name, which lands here because the parent starts a child in
  // the directory of its program.
  const std::string marker = dir_.Join("started");
  const std::vector<uint8_t> archive(10, 1);
  struct Case {
    const char* name;
    size_t archive_size, password_size;
    bool starts;
  } cases[] = {
      {"largest password", 10, 8192, true},
      {"password one byte over", 10, 8193, false},
      {"empty archive", 0, 1, false},
      {"largest archive", 4194304, 0, true},
      {"archive one byte over", 4194305, 0, false},
  };
  for (const auto& c : cases) {
    // A marker left by an earlier case would make a refused input look as if it had started the
    // child.
    std::filesystem::remove(marker);
    std::vector<uint8_t> data(c.archive_size, 1);
    auto got = Decode(data, std::string(c.password_size, 'p'), {.executable = fake});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(std::filesystem::exists(marker), c.starts) << c.name;
    // The script ends with 41 whatever it is sent, so the password text shows that the request got
    // as far as a child, and the input text that it was refused before.
    EXPECT_EQ(got.error().message(), c.starts ? kPasswordText : kInvalidInput) << c.name;
  }
}

TEST_F(PKCS12Test, TheChildGetsOnlyItsFlagAnEmptyEnvironmentAndItsOwnDirectory) {
  // Tools are named by full path since the child is given no PATH. The script saves its arguments,
  // environment and standard input to files, because the parent hands back nothing but an error on
  // exit 41.
  const std::string fake = FakeDecoder(
      "decoder",
      "echo \"$0|$#|$1|$(pwd)\" > args; /usr/bin/env > env; /bin/cat > request; exit 41");
  auto got = Decode(Bytes("archive"), "pw", {.executable = fake});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(ReadFile(dir_.Join("args")),
            fake + "|1|--internal-pkcs12-decoder-v1|" + dir_.path() + "\n");
  // The shell may export its own PWD; nothing of this program's environment arrives.
  std::istringstream env(ReadFile(dir_.Join("env")));
  for (std::string line; std::getline(env, line);) {
    EXPECT_TRUE(line.starts_with("PWD=")) << line;
  }
  EXPECT_EQ(ReadFile(dir_.Join("request")), testutil::Text(Frame("CVPFX001", 7, 2, "archivepw")));
}

TEST_F(PKCS12Test, TheChildRefusesMalformedRequestsWithFortyAndBadArchivesWithFortyOne) {
  auto archive = Archive("pw", false, {});
  const std::string body = testutil::Text(archive) + "pw";
  const uint32_t n = static_cast<uint32_t>(archive.size());
  std::vector<uint8_t> header_only = Frame("CVPFX001", n, 2, "");
  // Ten bytes are the magic and half of the archive length, so the input ends inside the 16-byte
  // header.
  header_only.resize(10);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<uint8_t> input;
    // The "wrong password" input keeps its announced lengths and only changes "pw" to "px": a
    // well-formed request that fails in decoding, hence 41 and not 40.
    int code;
  } cases[] = {
      {"valid request", {}, Frame("CVPFX001", n, 2, body), 0},
      {"wrong magic", {}, Frame("CVPFX002", n, 2, body), 40},
      {"archive length 0", {}, Frame("CVPFX001", 0, 2, body), 40},
      {"archive length over 4 MiB", {}, Frame("CVPFX001", 4194305, 2, body), 40},
      {"password length over 8192", {}, Frame("CVPFX001", n, 8193, body), 40},
      {"short header", {}, header_only, 40},
      {"archive cut short", {}, Frame("CVPFX001", n, 2, body.substr(0, 100)), 40},
      {"password cut short", {}, Frame("CVPFX001", n, 2, body.substr(0, body.size() - 1)), 40},
      {"one byte after the password", {}, Frame("CVPFX001", n, 2, body + "x"), 40},
      {"another argument beside the flag", {"--verbose"}, Frame("CVPFX001", n, 2, body), 40},
      {"wrong password", {}, Frame("CVPFX001", n, 2, body.substr(0, body.size() - 1) + "x"), 41},
      {"garbage archive", {}, Frame("CVPFX001", 5, 0, "hello"), 41},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {std::string(kPKCS12DecoderFlag)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    platform::CappedSink out(kMaxPKCS12ResponseBytes + 1);
    // The child is run directly, not through decodePKCS12Certificates, which would refuse to send
    // some of these lengths and gives exits 40 and 42 the same text.
    auto run = platform::RunProgram(
        base::Context::Background(),
        {.program = "/proc/self/exe", .args = args, .input = c.input, .stdout_sink = &out});
    ASSERT_TRUE(run.has_value()) << c.name;
    EXPECT_TRUE(run->status.exited) << c.name;
    EXPECT_EQ(run->status.code, c.code) << c.name;
    // Nothing but a response frame is ever written.
    if (c.code != 0) {
      EXPECT_EQ(out.data(), "") << c.name;
    }
    if (c.code == 0) {
      auto certs = parsePKCS12Response(Bytes(out.data()));
      ASSERT_TRUE(certs.has_value()) << certs.error().message();
      EXPECT_EQ(certs->size(), 1u);
    }
  }
}

TEST_F(PKCS12Test, ResponsesAreParsedStrictly) {
  const std::string der = testutil::Text(leaf_.DER());
  const std::string one = U32(static_cast<uint32_t>(der.size())) + der;
  // The count is given apart from the content, so that the two can disagree.
  auto frame = [](uint32_t count, const std::string& rest) {
    return "CVPFXR01" + U32(count) + rest;
  };
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += one;
  struct Case {
    const char* name;
    std::string bytes;
    // Each refused frame is meant to break one rule. "sixty-five announced" really carries 65
    // certificates, so only the count limit stops it; "shorter than a header" has 8 + 3 = 11 bytes
    // where 12 are needed.
    size_t certificates;  // 0: refused
  } cases[] = {
      {"one certificate", frame(1, one), 1},
      {"two certificates", frame(2, one + one), 2},
      {"sixty-four certificates", frame(64, sixty_four), 64},
      {"sixty-five announced", frame(65, sixty_four + one), 0},
      {"count zero", frame(0, ""), 0},
      {"wrong magic", "CVPFXR02" + U32(1) + one, 0},
      {"header only", frame(1, ""), 0},
      {"shorter than a header", "CVPFXR01" + U32(1).substr(0, 3), 0},
      {"length field cut", frame(1, U32(5).substr(0, 2)), 0},
      {"length zero", frame(1, U32(0)), 0},
      {"length past the end", frame(1, U32(static_cast<uint32_t>(der.size() + 1)) + der), 0},
      {"length over 4 MiB", frame(1, U32(4194305) + der), 0},
      {"byte after the last certificate", frame(1, one + "x"), 0},
      {"fewer certificates than announced", frame(2, one), 0},
      {"not a certificate", frame(1, U32(3) + "abc"), 0},
      {"frame over 4 MiB", frame(1, one + std::string(4194304, 'x')), 0},
  };
  for (const auto& c : cases) {
    auto got = parsePKCS12Response(Bytes(c.bytes));
    if (c.certificates == 0) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), kInvalidResponse) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->size(), c.certificates) << c.name;
    }
  }
}

// Which side failed decides the text: only a failed decode blames the password.
TEST_F(PKCS12Test, EachWayTheChildEndsHasItsOwnText) {
  // These 8 bytes are a right magic without a count, still short of the 12-byte header.
  const std::string frame_head = "printf 'CVPFXR01'; ";
  struct Case {
    const char* name;
    std::string body;  // empty: the decoder file exists but cannot be run
    // A script that kills itself gives the invalid response, not the safety limit, because the
    // parent did not end it. The 4194305 zero bytes are one over the limit and just fit the
    // parent's buffer; the size is checked before the content, so they count as too much and not
    // as garbage.
    std::string_view error;
    bool stalls = false;  // only the decoder's time limit ends it
  } cases[] = {
      {"cannot start", "", kUnavailable},
      {"exit 40", "/bin/cat > /dev/null; exit 40", kInvalidResponse},
      {"exit 41", "/bin/cat > /dev/null; exit 41", kPasswordText},
      {"exit 42", "/bin/cat > /dev/null; exit 42", kInvalidResponse},
      {"exit 43", "/bin/cat > /dev/null; exit 43", kSafetyLimit},
      {"exit 1", "exit 1", kInvalidResponse},
      {"killed by a signal", "kill -9 $$", kInvalidResponse},
      {"success without output", "/bin/cat > /dev/null; exit 0", kInvalidResponse},
      {"success with garbage", frame_head + "exit 0", kInvalidResponse},
      {"too much output", "/usr/bin/head -c 4194305 /dev/zero; exit 0", kTooMuch},
      {"stalls", "exec /bin/sleep 60", kSafetyLimit, true},
  };
  for (const auto& c : cases) {
    std::string program = FakeDecoder("decoder", c.body);
    if (c.body.empty()) {
      // Without the execute permission the kernel will not run the file, so there is no exit code
      // to read.
      ASSERT_TRUE(platform::testing::ChangeMode(program, 0644).has_value());
    }
    // A decoder that ends by itself is given far more time than it needs on a busy machine, so
    // the limit decides only the case that waits for it.
    auto got = Decode(Bytes("archive"), "pw",
                      {.executable = program,
                       .limit = c.stalls ? base::kMillisecond * 300 : base::kSecond * 60,
                       .grace = base::kMillisecond * 200});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  auto missing = Decode(Bytes("archive"), "pw", {.executable = dir_.Join("missing")});
  EXPECT_EQ(missing.error().message(), kUnavailable);
  // A relative path is refused before any start, so the working directory never decides which
  // program runs.
  auto relative = Decode(Bytes("archive"), "pw", {.executable = "decoder"});
  EXPECT_EQ(relative.error().message(), kUnavailable);
  ExpectNoChildLeft();
}

TEST_F(PKCS12Test, TheCallersOwnCancellationPassesThrough) {
  // With exec the sleep takes the shell's place in the same process, so killing the child ends the
  // sleep itself and leaves no orphan behind.
  const std::string stalls = FakeDecoder("decoder", "exec /bin/sleep 60");
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(20ms);
      c();
    });
    // The caller's context ends long before the default limit of 5 s. The limited context derived
    // from it ends as well, so the parent must look at the caller's first, or this would be
    // reported as the safety limit.
    auto got = Decode(Bytes("archive"), "pw", {.executable = stalls}, ctx);
    // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
    // is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(base::kErrCanceled)) << got.error().message();
  }
  {
    // The caller's deadline ends before the decoder's own limit: the caller's error, not the
    // safety limit.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
    auto got = Decode(Bytes("archive"), "pw", {.executable = stalls}, ctx);
    cancel();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(base::kErrDeadlineExceeded)) << got.error().message();
  }
  // Through the file probe, the row carries the caller's error text.
  const std::string path = dir_.Join("a.p12");
  ASSERT_TRUE(platform::testing::WriteFile(path, "archive").has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the probe is called, so the outcome does not depend on timing.
  cancel();
  Observation row = CertificateFile(ctx, testutil::Password("pw"), testutil::Monitor(path),
                                    {.decoder_executable = stalls});
  EXPECT_EQ(row.error, base::kErrCanceled.message());
  ExpectNoChildLeft();
}

}  // namespace
}  // namespace corvane::discovery
