// The worker protocol against a fake worker (the scripted test program, copied into place): the
// request bytes it reads, the exit-code table, the failure details of codes 28 and 29, and the
// output bound.
#include "deploy/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "deploy/test_util.h"
#include "deploy/worker_queries.h"
#include "platform/test_support.h"
#include "testing/built_program.h"

namespace corvane::deploy {
namespace {

using testing::ReadAll;
using platform::testing::TempDir;

// A fake worker in a folder of its own, answering what Script says.
class FakeWorker {
 public:
  FakeWorker() {
    std::filesystem::copy_file(corvane::testing::BuiltProgram(CORVANE_TEST_PROGRAM), path_);
    SetWorkerLocatorForTesting([path = path_]() -> base::Result<std::string> { return path; });
  }
  ~FakeWorker() { SetWorkerLocatorForTesting(nullptr); }
  // The worker records its request, prints `stdout_text` and exits with `code`.
  void Script(int code, std::string_view stdout_text = "", std::vector<std::string> more = {}) {
    std::ofstream s(path_ + ".script", std::ios::trunc);
    s << "--stdin\n" << request_ << "\n";
    if (!stdout_text.empty()) s << "--hex\n" << base::Hex(stdout_text) << "\n";
    for (const auto& m : more) s << m << "\n";
    s << "--exit\n" << code << "\n";
  }
  std::string Request() const { return ReadAll(request_); }
  const std::string& path() const { return path_; }

 private:
  TempDir tmp_;
  std::string path_ = tmp_.Join("worker");
  std::string request_ = tmp_.Join("request.json");
};

config::Installation IIS() {
  config::Installation i;
  i.kind = "iis";
  i.output_id = "win";
  i.site = "Default Web Site";
  i.host = "www.example.test";
  i.ip = "10.0.0.1";
  i.port = 443;
  return i;
}

NativeRequest StoreRequest() {
  NativeRequest r;
  r.Action = "store";
  r.Output.id = "win";
  r.Output.kind = "windows";
  r.Output.store_name = "My";
  r.Output.exportable = true;
  r.Output.read_principals = {"nobody"};
  r.PFX = base::SecretBuffer(std::string_view("\x01\x02\x03", 3));
  r.Password = base::SecretBuffer(std::string_view("pw"));
  r.Thumbprint = "AB01";
  return r;
}

TEST(WorkerTest, RequestBytesForEachAction) {
  FakeWorker worker;
  worker.Script(0);
  ASSERT_TRUE(native(base::Context::Background(), StoreRequest()));
  EXPECT_EQ(worker.Request(),
            R"({"action":"store","output":{"id":"win","kind":"windows","store_name":"My",)"
            R"("exportable":true,"read_principals":["nobody"]},"installations":null,)"
            R"("pfx":"AQID","password":"pw","thumbprint":"AB01"})");

  NativeRequest iis;
  iis.Action = "iis-check";
  iis.Installations = {IIS()};
  iis.Thumbprint = "AB01";
  ASSERT_TRUE(native(base::Context::Background(), iis));
  EXPECT_EQ(worker.Request(),
            R"({"action":"iis-check","output":{"id":"","kind":""},"installations":[{"kind":"iis",)"
            R"("output_id":"win","site":"Default Web Site","host":"www.example.test",)"
            R"("port":443,"ip":"10.0.0.1"}],"thumbprint":"AB01"})");

  ASSERT_TRUE(CleanupWindowsStore(base::Context::Background(), "WebHosting",
                                  std::string(40, 'a'), std::string(40, 'B')));
  EXPECT_EQ(worker.Request(),
            R"({"action":"store-cleanup","output":{"id":"","kind":"windows",)"
            R"("store_name":"WebHosting"},"installations":null,"thumbprint":")" +
                std::string(40, 'a') + R"(","previous_thumbprint":")" + std::string(40, 'B') +
                R"("})");
  ASSERT_TRUE(CleanupWindowsStore(base::Context::Background(), "My", std::string(40, 'a'),
                                  std::string(40, 'A')));
  EXPECT_NE(worker.Request().find(R"("action":"store-check")"), std::string::npos);
  worker.Script(0, "[]");
  ASSERT_TRUE(IISSites(base::Context::Background()));
  EXPECT_EQ(worker.Request(), R"({"action":"iis-sites"})");
}

TEST(WorkerTest, ExitCodeTable) {
  FakeWorker worker;
  const std::vector<std::pair<int, std::string>> cases = {
      {20, "Windows store installation requires an administrator service identity"},
      {21, "IIS management components are unavailable"},
      {22, "IIS site or binding is missing or conflicts with another site"},
      {23, "private key reader could not be granted access"},
      {24, "Windows installation worker rejected the request or hit an unexpected error (code "
           "24); verify the installed components and the .NET Desktop Runtime"},
      {25, "IIS did not retain the certificate on the selected binding; verify the certificate "
           "store and IIS configuration"},
      {26, ErrCertificateInUse.message()},
      {27, "replacement certificate is not valid or its private key is unavailable in the "
           "selected Windows store"},
      {3, "Windows installation worker failed (code 3); verify service identity and installed "
          "components"},
  };
  for (const auto& [code, want] : cases) {
    worker.Script(code);
    auto ok = native(base::Context::Background(), StoreRequest());
    ASSERT_FALSE(ok) << code;
    EXPECT_EQ(ok.error().message(), want);
  }
  worker.Script(26);
  EXPECT_TRUE(native(base::Context::Background(), StoreRequest()).error().Is(ErrCertificateInUse));

  worker.Script(0, "", {"--sleep", "60"});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::kSecond);
  auto killed = native(ctx, StoreRequest());
  cancel();
  EXPECT_EQ(killed.error().message(),
            "Windows installation worker failed (code 1); verify service identity and installed "
            "components");

  SetWorkerLocatorForTesting([] { return base::Result<std::string>("/nonexistent/worker"); });
  EXPECT_EQ(native(base::Context::Background(), StoreRequest()).error().message(),
            "Windows installation worker could not start (Corvane.Agent.DeploymentWorker.exe); "
            "verify the installed components");
}

TEST(WorkerTest, BindingAndSiteDetails) {
  FakeWorker worker;
  NativeRequest iis;
  iis.Action = "iis";
  iis.Installations = {IIS()};

  worker.Script(28, R"({"conflicts":[{"site":"Other","binding":"*:443:","thumbprint":"ab12"},)"
                    R"({"owner":"{1234-abcd}","ip_port":"0.0.0.0:443"},{"ip_port":"[::]:443"}]})");
  auto ok = native(base::Context::Background(), iis);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(),
            "the non-SNI binding 10.0.0.1:443 is shared: IIS site \"Other\" binding *:443: serves "
            "certificate AB12; HTTP.sys application {1234-abcd} serves a different certificate "
            "on 0.0.0.0:443; an HTTP.sys registration serves a different certificate on [::]:443. "
            "Turn on sni to bind the certificate to the hostname www.example.test only, or set "
            "replace_shared_binding to true to replace the certificate for every site and "
            "application on that address and port");
  ASSERT_NE(ok.error().As<SharedBindingError>(), nullptr);
  EXPECT_EQ(ok.error().As<SharedBindingError>()->Conflicts[0].thumbprint, "AB12");

  for (std::string_view detail : {R"({"conflicts":[]})", "", "not json"}) {
    worker.Script(28, detail);
    auto fallback = native(base::Context::Background(), iis);
    const SharedBindingError* e = fallback.error().As<SharedBindingError>();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->Conflicts.size(), 1u);
    EXPECT_EQ(e->Conflicts[0].ip_port, "10.0.0.1:443");
  }

  worker.Script(29, R"({"available":[{"id":1,"name":"Default Web Site"},{"id":7,"name":"Shop"}]})");
  EXPECT_EQ(native(base::Context::Background(), iis).error().message(),
            "IIS site \"Default Web Site\" was not found; available sites: \"Default Web Site\" "
            "(1), \"Shop\" (7)");
  config::Installation by_id = IIS();
  by_id.site = "";
  by_id.site_id = 7;
  iis.Installations = {by_id};
  worker.Script(29);
  EXPECT_EQ(native(base::Context::Background(), iis).error().message(),
            "IIS site \"7\" was not found; no IIS sites exist on this computer");
  // A store request has no installation: the details are told against an empty one.
  worker.Script(28);
  EXPECT_NE(native(base::Context::Background(), StoreRequest()).error().message().find(
                "the non-SNI binding *:0 is shared: an HTTP.sys registration serves a different "
                "certificate on :0."),
            std::string::npos);
}

TEST(WorkerTest, DetailValidation) {
  std::string conflicts65 = R"({"conflicts":[)";
  for (int i = 0; i < 65; ++i) conflicts65 += std::string(i ? "," : "") + R"({"site":"s"})";
  conflicts65 += "]}";
  const struct {
    std::string name, data, want;
  } cases[] = {
      {"empty", "", "no worker detail"},
      {"valid", R"({"site":"a","available":[{"id":1,"name":"a"}]})", ""},
      {"site id 0", R"({"available":[{"id":0,"name":"a"}]})", "invalid worker detail"},
      {"LF in a name", R"({"available":[{"id":1,"name":"a\nb"}]})", "invalid worker detail"},
      {"65 conflicts", conflicts65, "invalid worker detail"},
      {"binding-only conflict", R"({"conflicts":[{"binding":"*:443:"}]})", "invalid worker detail"},
      {"bad owner", R"({"conflicts":[{"owner":"x"}]})", "invalid worker detail"},
      {"unknown key", R"({"sites":[]})", "invalid worker detail"},
      {"65537 bytes", R"({"site":")" + std::string(65537 - 11, 'a') + R"("})",
       "invalid worker detail"},
  };
  for (const auto& c : cases) {
    auto got = decodeWorkerDetail(c.data);
    EXPECT_EQ(got ? "" : got.error().message(), c.want) << c.name;
  }
  EXPECT_TRUE(printableLine("", 0));
  EXPECT_FALSE(printableLine("a\x7f", 10));
  EXPECT_FALSE(printableLine("\xff", 10));
  EXPECT_FALSE(printableLine("abc", 2));
}

TEST(WorkerTest, LargeOutputDoesNotStall) {
  FakeWorker worker;
  worker.Script(0, "", {"--out", "2097152"});
  EXPECT_TRUE(native(base::Context::Background(), StoreRequest()));
  worker.Script(0, "", {"--out", "2097152"});
  EXPECT_EQ(IISSites(base::Context::Background()).error().message(),
            "IIS site list exceeds agent limits");
}

// A descendant of the worker outside its process group keeps the output stream open after the
// worker exits; the call returns after the stream grace instead of waiting for it.
TEST(WorkerTest, DescendantHoldingOutputEndsAfterTheGrace) {
  FakeWorker worker;
  TempDir tmp;
  const std::string alive = tmp.Join("helper-alive");  // the descendant lives while it exists
  worker.Script(0, "", {"--helper", alive});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(native(base::Context::Background(), StoreRequest()));
  const auto took = std::chrono::steady_clock::now() - start;
  std::filesystem::remove(alive);
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(30)) << "the descendant would hold it for a minute";
}

TEST(WorkerQueriesTest, SiteListsAndCodes) {
  const struct {
    std::string name, data;
    bool ok;
    size_t sites;
  } cases[] = {
      {"empty list", "[]", true, 0},
      {"null", "null", true, 0},
      {"hosts null", R"([{"id":1,"name":"a","hosts":null}])", true, 1},
      {"257-byte name", R"([{"id":1,"name":")" + std::string(257, 'n') + R"(","hosts":[]}])",
       false, 0},
      {"host with slash", R"([{"id":1,"name":"a","hosts":["a/b"]}])", false, 0},
      {"254-byte host", R"([{"id":1,"name":"a","hosts":[")" + std::string(254, 'h') + R"("]}])",
       false, 0},
      {"unknown key", R"([{"id":1,"name":"a","hosts":[],"state":"up"}])", false, 0},
      {"id 0", R"([{"id":0,"name":"a","hosts":[]}])", false, 0},
  };
  for (const auto& c : cases) {
    auto got = decodeIISSites(c.data);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(got->size(), c.sites) << c.name;
    } else {
      EXPECT_EQ(got.error().message(), "IIS site list is invalid");
    }
  }
  FakeWorker worker;
  worker.Script(21);
  EXPECT_TRUE(IISSites(base::Context::Background()).error().Is(ErrIISUnavailable));
  worker.Script(20);
  EXPECT_EQ(IISSites(base::Context::Background()).error().message(),
            "IIS sites could not be read; verify IIS management components are installed");
  worker.Script(20);
  EXPECT_EQ(DetectServers(base::Context::Background()).error().message(),
            "server detection requires the service's administrator identity");
  worker.Script(0, R"({"schema":1,"detected_at":"2026-01-02T05:04:05+02:00","candidates":[]})");
  auto servers = DetectServers(base::Context::Background());
  ASSERT_TRUE(servers) << servers.error().message();
  EXPECT_EQ(servers->DetectedAt.Format(), "2026-01-02T03:04:05Z");
}

TEST(WorkerQueriesTest, StoreChecksBeforeAnyWorker) {
  int calls = 0;
  const NativeCall call = [&calls](const base::Context&, const NativeRequest&) {
    ++calls;
    return base::Status(base::Ok());
  };
  const std::string t(40, 'a');
  EXPECT_EQ(cleanupWindowsStore(base::Context::Background(), "Root", t, "", call).error().message(),
            "invalid Windows deployment store");
  EXPECT_EQ(cleanupWindowsStore(base::Context::Background(), "My", t, std::string(39, 'b'), call)
                .error()
                .message(),
            "invalid certificate cleanup thumbprint");
  EXPECT_EQ(VerifyWindowsStore(base::Context::Background(), "My", "xyz").error().message(),
            "invalid replacement certificate thumbprint");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace corvane::deploy
