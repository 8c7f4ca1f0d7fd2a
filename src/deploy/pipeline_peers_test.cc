// One plan deployed end to end with the real peers: a PEM output that a real nginx serves after
// the plan's nginx installation reloads it, a Java keystore output through the real keytool
// (the key entry under the configured alias), a machine-store output through the real worker
// program into a store root of the test's, and a PFX output read back by openssl and
// python3-cryptography with the stored password.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "config/secret_refs.h"
#include "deploy/jks.h"
#include "deploy/pipeline.h"
#include "deploy/test_util.h"
#include "platform/cert_store.h"
#include "platform/test_support.h"
#include "testing/nginx.h"
#include "testing/pki.h"
#include "testing/built_program.h"

namespace corvane::deploy {
namespace {

namespace pki = corvane::testing;
using platform::testing::TempDir;
using testing::ReadAll;
using testing::RunTool;

class Secrets final : public SecretReader {
 public:
  std::map<std::string, std::string, std::less<>> values;
  base::Result<base::SecretBuffer> Get(std::string_view name) override {
    auto it = values.find(name);
    if (it == values.end()) return base::Fail("not set");
    return base::SecretBuffer(std::string_view(it->second));
  }
};

TEST(PipelinePeersTest, OnePlanThroughEveryRealPeer) {
  TempDir tmp;
  const std::string web = tmp.Join("web"), java = tmp.Join("java"), pfx_dir = tmp.Join("pfx"),
                    bin = tmp.Join("bin"), nginx_root = tmp.Join("nginx");
  for (const auto& d : {web, java, pfx_dir, bin, nginx_root}) std::filesystem::create_directories(d);
  // keytool behind the recording wrapper (a program file the output may name), and the real
  // worker program on a store root of the test's.
  const std::string keytool = bin + "/keytool";
  std::filesystem::copy_file(corvane::testing::BuiltProgram(CORVANE_RECORD_AND_RUN), keytool);
  std::ofstream(keytool + ".target") << "/usr/bin/keytool\n";
  const std::string worker = bin + "/Corvane.Agent.DeploymentWorker";
  std::filesystem::copy_file(corvane::testing::BuiltProgram(CORVANE_TEST_DEPLOYMENT_WORKER), worker);
  const platform::CertStoreOptions stores{.root = tmp.Join("stores")};
  std::ofstream(worker + ".store-root") << stores.root << "\n";
  SetWorkerLocatorForTesting([worker]() -> base::Result<std::string> { return worker; });

  const std::vector<std::string> domains = {"localhost"};
  const pki::Chain ca = pki::MakeChain({.subject = {{"CN", "localhost"}}, .dns_names = domains});
  const pki::Cert old = pki::MakeCert({.subject = {{"CN", "localhost"}}, .dns_names = domains});
  {
    std::ofstream(web + "/site-chain.pem") << old.PEM();
    std::ofstream(web + "/site-key.pem") << old.key().PKCS8PEM();
  }
  // nginx serves the output's files, which the plan replaces; the plan's step reloads it.
  auto nginx = pki::Nginx::Start(nginx_root, web + "/site-chain.pem", web + "/site-key.pem");
  ASSERT_TRUE(nginx) << nginx.error().message();
  ASSERT_TRUE(pki::ServesCertificate(nginx->port(), old.DER()));

  config::Deployment plan;
  plan.id = "plan";
  config::Output pem;
  pem.id = "web";
  pem.kind = "pem";
  pem.directory = web;
  pem.name = "site";
  pem.unencrypted_key = true;  // nginx reads the key without a password
  config::Output jks;
  jks.id = "java";
  jks.kind = "jks";
  jks.directory = java;
  jks.name = "server";
  jks.keytool = keytool;
  jks.alias = "tomcat";
  config::Output win;
  win.id = "win";
  win.kind = "windows";
  win.store_name = "WebHosting";
  config::Output pfx;
  pfx.id = "bundle";
  pfx.kind = "pfx";
  pfx.directory = pfx_dir;
  pfx.name = "site";
  plan.outputs = {pem, jks, win, pfx};
  config::Installation reload;
  reload.kind = "nginx";
  reload.program = std::string(pki::kNginxProgram);
  reload.server_root = nginx_root;
  reload.config_file = nginx->config();
  reload.timeout_seconds = 60;
  reload.output_id = "web";
  plan.installations = {reload};

  Secrets secrets;
  secrets.values[config::OutputSecretRef("plan", "java")] = "java password";
  secrets.values[config::OutputSecretRef("plan", "bundle")] = "pfx password";
  const std::string chain = pki::ChainPEM({ca.leaf, ca.intermediate});
  auto [result, ok] = Apply(base::Context::Background(), plan, "g1", chain,
                            ca.leaf.key().PKCS8PEM(), domains, secrets);
  SetWorkerLocatorForTesting(nullptr);
  SetStagingDirectory("");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(result.Phase, "installed");
  EXPECT_EQ(result.Directory, web);
  EXPECT_EQ(result.Files,
            (std::vector<std::string>{"site-chain-only.pem", "site-chain.pem", "site-crt.pem",
                                      "site-key.pem", "server.jks", "site.pfx"}));

  // nginx now serves the new leaf.
  EXPECT_TRUE(pki::ServesCertificate(nginx->port(), ca.leaf.DER()));

  // The keystore holds the key entry under the configured alias.
  auto listed = RunTool("/usr/bin/keytool",
                        {"-list", "-alias", "tomcat", "-keystore", java + "/server.jks",
                         "-storepass:env", "P"},
                        {"P=java password"});
  EXPECT_EQ(listed.code, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("PrivateKeyEntry"), std::string::npos) << listed.out;

  // The machine store holds the certificate with its key.
  auto store = platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, "WebHosting",
                                         platform::CertStore::Access::kRead, stores);
  ASSERT_TRUE(store);
  const std::string thumbprint = platform::CertificateThumbprint(ca.leaf.DER());
  EXPECT_TRUE(store->Find(thumbprint).value().has_value());
  auto key = store->GetKey(thumbprint);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(std::vector<uint8_t>((*key)->span().begin(), (*key)->span().end()),
            ca.leaf.key().PKCS8DER());

  // Independent readers open the PFX with the stored password.
  auto openssl = RunTool("/usr/bin/openssl", {"pkcs12", "-in", pfx_dir + "/site.pfx", "-nokeys",
                                              "-passin", "env:P"},
                         {"P=pfx password"});
  EXPECT_EQ(openssl.code, 0) << openssl.err;
  EXPECT_NE(openssl.out.find(ca.leaf.PEM()), std::string::npos);
  auto python = RunTool(
      "/usr/bin/python3",
      {"-c",
       "import sys\n"
       "from cryptography.hazmat.primitives.serialization import pkcs12\n"
       "k, c, extra = pkcs12.load_key_and_certificates(open(sys.argv[1], 'rb').read(), "
       "b'pfx password')\n"
       "print(k is not None, c is not None, len(extra))\n",
       pfx_dir + "/site.pfx"});
  EXPECT_EQ(python.code, 0) << python.err;
  EXPECT_EQ(python.out, "True True 1\n");
}

}  // namespace
}  // namespace corvane::deploy
