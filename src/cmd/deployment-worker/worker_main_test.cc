// The worker program: in process on a certificate store in a temporary directory, and as the real
// program behind the agent's worker calls.
#include "cmd/deployment-worker/worker_main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/clock.h"
#include "certificates/parse.h"
#include "deploy/bundles.h"
#include "deploy/key_pem.h"
#include "deploy/worker_queries.h"
#include "platform/access_list.h"
#include "platform/test_support.h"
#include "testing/built_program.h"
#include "testing/pki.h"

namespace corvane::deployment_worker {
namespace {

namespace pki = corvane::testing;
using platform::testing::TempDir;

// Builds the request text by joining strings without escaping, so arguments must already be valid
// inside JSON. The readers argument is a raw fragment placed after store_name and has to begin
// with its own comma. An empty thumbprint, previous or pfx leaves its key out.
std::string Request(std::string action, std::string store, std::string thumbprint,
                    std::string previous = "", std::string pfx = "", std::string password = "",
                    std::string readers = "") {
  std::string r = R"({"action":")" + action + R"(","output":{"id":"","kind":"windows","store_name":")" +
                  store + "\"" + readers + R"(},"installations":null)";
  // The password travels only with a pfx; given alone it is dropped.
  if (!pfx.empty()) r += R"(,"pfx":")" + pfx + R"(","password":")" + password + "\"";
  if (!thumbprint.empty()) r += R"(,"thumbprint":")" + thumbprint + "\"";
  if (!previous.empty()) r += R"(,"previous_thumbprint":")" + previous + "\"";
  return r + "}";
}

// One issued certificate in the forms the tests need: the leaf to compare bytes with, the bundle
// to send, and the thumbprint to look it up by.
struct Issued {
  pki::Cert leaf;
  std::string pfx;  // Base64
  std::string thumbprint;
};

// Packs the leaf, its intermediate and the leaf's key into a PKCS#12 under the password "pw",
// which a store request must repeat to open it.
Issued Issue(const pki::Chain& ca) {
  pki::Cert leaf = pki::MakeCert({.dns_names = {"www.example.test"}}, &ca.intermediate);
  auto certs = certificates::Parse(pki::ChainPEM({leaf, ca.intermediate}));
  auto key = deploy::parsePrivateKeyPEM(leaf.key().PKCS8PEM());
  auto p12 = deploy::packPKCS12(key->get(), *certs, deploy::Bytes("pw"));
  return {leaf,
          base::EncodeBase64(p12->span(), base::Base64Alphabet::kStandard,
                             base::Base64Padding::kPadded),
          platform::CertificateThumbprint(leaf.DER())};
}

// Follows one renewal through a single store: two certificates are stored, the current one is
// checked, and cleanup removes the previous one. The steps build on each other, and the table at
// the end relies on the current certificate still being there.
TEST(WorkerProgramTest, StoreCheckAndCleanup) {
  TempDir tmp;
  const platform::CertStoreOptions stores{.root = tmp.Join("stores")};
  const base::Time now = base::SystemClock().Now();
  const pki::Chain ca = pki::MakeChain({.dns_names = {"www.example.test"}});
  const Issued previous = Issue(ca);
  const Issued current = Issue(ca);
  const std::string reader = R"(,"read_principals":["nobody"])";
  // Both are stored with a named reader, which the access list test further down looks for.
  for (const Issued* i : {&previous, &current}) {
    EXPECT_EQ(Handle(Request("store", "My", i->thumbprint, "", i->pfx, "pw", reader), true, now,
                     stores)
                  .code,
              kOK);
  }
  // Stored again (a retry): the slot is rewritten and the store unchanged otherwise.
  EXPECT_EQ(Handle(Request("store", "My", current.thumbprint, "", current.pfx, "pw", reader), true,
                   now, stores)
                .code,
            kOK);
  // The lower-case name must reach the same store as "My", which OpenStore arranges by mapping
  // two-character names to that spelling.
  EXPECT_EQ(Handle(Request("store-check", "my", current.thumbprint), true, now, stores).code, kOK);
  auto store = platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, "My",
                                         platform::CertStore::Access::kRead, stores);
  ASSERT_TRUE(store);
  auto found = store->Find(current.thumbprint);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->der, current.leaf.DER());
  auto key = store->GetKey(current.thumbprint);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(std::vector<uint8_t>((*key)->span().begin(), (*key)->span().end()),
            current.leaf.key().PKCS8DER());
  // The requests never mention exportable, so the property holds the single byte 0.
  EXPECT_EQ(store->GetProperty(current.thumbprint, platform::kKeyExportableProperty).value(),
            std::vector<uint8_t>{0});
  // The file-backed store keeps a key slot as the thumbprint plus ".key" under LocalMachine/My, so
  // the reader grant can be read from that file's access list.
  auto dir = platform::pinDirectories(stores.root + "/LocalMachine/My");
  ASSERT_TRUE(dir);
  auto acl = platform::ReadAccessList(*dir, current.thumbprint + ".key");
  ASSERT_TRUE(acl) << acl.error().message();
  EXPECT_THAT(acl->entries, ::testing::Contains(::testing::Field(
                                &platform::AccessEntry::principal, platform::testing::kNobodySID)));

  EXPECT_EQ(Handle(Request("store-cleanup", "My", current.thumbprint, previous.thumbprint), true,
                   now, stores)
                .code,
            kOK);
  // Cleanup deletes the certificate but not its key slot, so the previous thumbprint has no
  // certificate while GetKey still finds its key.
  EXPECT_FALSE(*store->Find(previous.thumbprint));
  EXPECT_TRUE(*store->Find(current.thumbprint));
  EXPECT_TRUE(*store->GetKey(previous.thumbprint)) << "the previous key stays";

  // A certificate whose key slot is empty does not check out.
  const Issued keyless = Issue(ca);
  {
    // Adding through the store directly, without a slot, gives a certificate that has no key; the
    // store action cannot produce this because it requires one.
    auto writer = platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, "My",
                                            platform::CertStore::Access::kWrite, stores);
    ASSERT_TRUE(writer && writer->Add(keyless.leaf.DER()));
  }

  // Each case fails at a different point. The unknown reader comes with a valid bundle and
  // password, because those are checked first and would otherwise give 24. The case without
  // elevation names a certificate that passes when elevated, so 20 can only come from the missing
  // rights.
  const struct {
    std::string name, request;
    bool elevated;
    int code;
  } cases[] = {
      {"missing certificate", Request("store-check", "My", std::string(40, 'A')), true, 27},
      {"empty key slot", Request("store-check", "My", keyless.thumbprint), true, 27},
      {"unknown reader",
       Request("store", "My", "", "", current.pfx, "pw",
               R"(,"read_principals":["no-such-account-here"])"),
       true, 23},
      {"not elevated", Request("store-check", "My", current.thumbprint), false, 20},
      {"wrong password", Request("store", "My", "", "", current.pfx, "no"), true, 24},
      {"iis", Request("iis", "My", ""), true, 21},
      {"unknown action", Request("bind", "My", ""), true, 24},
      {"not JSON", "{", true, 24},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Handle(c.request, c.elevated, now, stores).code, c.code) << c.name;
  }
}

// Runs the built worker program, once through the agent's own calls and once directly as an
// unprivileged account.
TEST(WorkerProgramTest, RealProgramBehindTheAgentCalls) {
  deploy::SetWorkerLocatorForTesting(
      [] { return base::Result<std::string>(corvane::testing::BuiltProgram(CORVANE_WORKER)); });
  auto sites = deploy::IISSites(base::Context::Background());
  // The worker's exit code 21 has to arrive at the caller as ErrIISUnavailable.
  ASSERT_FALSE(sites);
  EXPECT_TRUE(sites.error().Is(deploy::ErrIISUnavailable));
  EXPECT_EQ(sites.error().message(), "IIS is not available on this computer");
  auto servers = deploy::DetectServers(base::Context::Background());
  ASSERT_TRUE(servers) << servers.error().message();
  EXPECT_TRUE(servers->Candidates.empty());
  // The locator is shared by the whole process, so it is reset before the test goes on.
  deploy::SetWorkerLocatorForTesting(nullptr);

  // The real program works on the host's stores, but the elevation test comes before any store is
  // opened, so this request ends with 20 without reaching them.
  auto dropped = platform::testing::RunProgramAs(
      platform::testing::kNobodySID, platform::testing::kNogroupSID, {},
      {corvane::testing::BuiltProgram(CORVANE_WORKER), "--deployment-worker"},
      Request("store-check", "My", std::string(40, 'A')));
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(dropped->exit_code, 20);
}

}  // namespace
}  // namespace corvane::deployment_worker
