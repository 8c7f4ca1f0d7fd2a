// The server-detection document: each row changes one thing in a valid document.
#include "serverdetect/result.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::serverdetect {
namespace {

// Both arguments are spliced in as raw text, so a row can break either half of the document. An
// empty `candidate` gives an empty list, and two objects joined by a comma give two candidates.
std::string Doc(std::string candidate, std::string head = R"("schema":1,"detected_at":"2026-01-02T03:04:05Z")") {
  return "{" + head + R"(,"candidates":[)" + candidate + "]}";
}

// `extra` lands straight after the notes member, so it has to bring its own leading comma, as in
// `,"port":443`. Called without arguments this gives the valid candidate that the rows start from.
std::string Candidate(std::string extra = "", std::string service = "iis",
                      std::string format = "windows-store") {
  return R"({"service":")" + service + R"(","source":"IIS site Default","server_names":["www.example.test"],"format":")" +
         format + R"(","notes":[])" + extra + "}";
}

TEST(DecodeWindowsResultTest, Table) {
  std::string many;
  // The comma goes before each element but the first, which keeps the array well formed. With 257
  // candidates it is one over kMaxCandidates (256), so only the count can be refused.
  for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + Candidate();
  const struct {
    std::string name, data, want;
  } cases[] = {
      {"valid", Doc(Candidate()), ""},
      {"no candidates", Doc(""), ""},
      {"schema 2", Doc("", R"("schema":2,"detected_at":"2026-01-02T03:04:05Z")"),
       "server detection result has an unsupported schema"},
      {"no detected_at", Doc("", R"("schema":1)"), "server detection result has an unsupported schema"},
      {"257 candidates", Doc(many), "server detection result exceeds agent limits"},
      {"format pem", Doc(Candidate("", "iis", "pem")),
       "server detection candidate 1: format is not windows-store"},
      {"key path", Doc(Candidate(R"(,"key_path":"/k")")),
       "server detection candidate 1: a Windows store candidate has no files or commands"},
      {"upper-case thumbprint", Doc(Candidate(R"(,"thumbprint_sha1":")" + std::string(40, 'A') + "\"")),
       "server detection candidate 1: thumbprint_sha1 is not lower-case SHA-1 hex"},
      {"lower-case thumbprint", Doc(Candidate(R"(,"thumbprint_sha1":")" + std::string(40, 'a') + "\"")), ""},
      {"rdp suggesting iis-standard", Doc(Candidate(R"(,"suggested_template":"iis-standard")", "rdp")),
       "server detection candidate 1: suggested template \"iis-standard\" does not match service rdp"},
      {"rdp suggesting nothing", Doc(Candidate("", "rdp")), ""},
      {"unknown service", Doc(Candidate("", "nginx")),
       "server detection candidate 1: service \"nginx\" is not a Windows server"},
      {"unknown store", Doc(Candidate(R"(,"store":"currentuser-my")")),
       "server detection candidate 1: store \"currentuser-my\" is not a Windows machine store"},
      {"unknown key", Doc(Candidate(R"(,"port":443)")), "server detection result is invalid"},
      {"trailing text", Doc(Candidate()) + " x", "server detection result is invalid"},
      {"second candidate bad", Doc(Candidate() + "," + Candidate("", "iis", "pem")),
       "server detection candidate 2: format is not windows-store"},
      {"over 1 MiB", std::string(1048577, ' '), "server detection result exceeds agent limits"},
  };
  for (const auto& c : cases) {
    auto got = DecodeWindowsResult(c.data);
    // An empty `want` means the document must decode. Otherwise the whole message is compared, so
    // the candidate number in it, which counts from 1, is checked too.
    EXPECT_EQ(got ? "" : got.error().message(), c.want) << c.name;
  }
}

// The document leaves out server_names and notes, and writes both times with an offset:
// 05:04:05+02:00 is 03:04:05Z, and 01:00 on 1 January at +01:00 is midnight UTC.
TEST(DecodeWindowsResultTest, TimesComeBackInUTCAndListsAreNeverNull) {
  auto got = DecodeWindowsResult(
      R"({"schema":1,"detected_at":"2026-01-02T05:04:05+02:00","candidates":[{"service":"winrm","source":"WinRM listener","format":"windows-store","not_after":"2027-01-01T01:00:00+01:00"}]})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->DetectedAt.Format(), "2026-01-02T03:04:05Z");
  // Stops the test here if the list is empty, because the lines below index element 0.
  ASSERT_EQ(got->Candidates.size(), 1u);
  EXPECT_EQ(got->Candidates[0].NotAfter->Format(), "2027-01-01T00:00:00Z");
  EXPECT_TRUE(got->Candidates[0].ServerNames.empty());
  EXPECT_TRUE(got->Candidates[0].Notes.empty());
  // The limit is inclusive: one byte fits a limit of 1. In the last check the text is well under
  // its limit, so the CR alone refuses it.
  EXPECT_TRUE(windowsText("a", 1));
  EXPECT_FALSE(windowsText("", 1));
  EXPECT_FALSE(windowsText("a\rb", 10));
}

}  // namespace
}  // namespace corvane::serverdetect
