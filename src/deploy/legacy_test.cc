// The legacy generation folder on real files: immutability, the protected key and the record of
// the last deployment.
#include "deploy/legacy.h"

#include <gtest/gtest.h>

#include "deploy/key_pem.h"
#include "platform/test_support.h"
#include "safeio/store_test_util.h"
#include "testing/pki.h"

namespace corvane::deploy {
namespace {

namespace pki = corvane::testing;
using platform::testing::TempDir;
using safeio::testing::Content;
using safeio::testing::Entries;
using safeio::testing::Exists;

constexpr std::string_view kLegacyPassword = "legacy password";

class LegacyTest : public ::testing::Test {
 protected:
  std::pair<Result, base::Status> Run(std::string_view generation, const std::string& chain,
                                      const std::string& key) {
    return Filesystem(target_, generation, chain, key, domains_, Bytes(kLegacyPassword), clock_);
  }

  TempDir tmp_;
  config::Deployment target_{.id = "legacy", .directory = tmp_.Join("plan"), .outputs = {},
                            .installations = {}};
  std::vector<std::string> domains_ = {"www.example.test"};
  pki::Chain ca_ = pki::MakeChain({.dns_names = domains_});
  std::string chain_ = pki::ChainPEM({ca_.leaf, ca_.intermediate});
  std::string key_ = ca_.leaf.key().PKCS8PEM();
  base::SimulatedClock clock_{base::SystemClock().Now()};
  std::string folder_ = target_.directory + "/generation-g1";
};

TEST_F(LegacyTest, SecondWriteChangesNothingAndRewritesTheRecordLater) {
  const base::Time start =
      base::Time::Unix(base::SystemClock().Now().UnixSeconds(), 250 * 1000 * 1000);
  clock_.Set(start);
  auto [first, ok] = Run("g1", chain_, key_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(first.Phase, "staged");
  EXPECT_EQ(first.Directory, folder_);
  EXPECT_EQ(first.Files,
            (std::vector<std::string>{"cert.pem", "chain.pem", "fullchain.pem", "privkey.pem"}));
  EXPECT_EQ(Content(folder_, "cert.pem"), ca_.leaf.PEM());
  EXPECT_EQ(Content(folder_, "chain.pem"), ca_.intermediate.PEM());
  EXPECT_EQ(Content(folder_, "fullchain.pem"), chain_);
  auto key = decryptPrivateKeyPEM(Content(folder_, "privkey.pem"), Bytes(kLegacyPassword));
  ASSERT_TRUE(key);
  EXPECT_TRUE(samePrivateKey(key->get(), ca_.leaf.key().get()));
  EXPECT_EQ(Content(target_.directory, "deployment.json"),
            "{\"target_id\":\"legacy\",\"generation\":\"g1\",\"directory\":\"" + folder_ +
                "\",\"phase\":\"staged\",\"updated_at\":\"" + start.Format() + "\",\"files\":["
                "\"cert.pem\",\"chain.pem\",\"fullchain.pem\",\"privkey.pem\"]}");

  std::vector<std::string> before;
  for (const auto& n : Entries(folder_)) before.push_back(Content(folder_, n));
  clock_.Advance(base::kMinute);
  auto [second, ok2] = Run("g1", chain_, key_);
  ASSERT_TRUE(ok2) << ok2.error().message();
  std::vector<std::string> after;
  for (const auto& n : Entries(folder_)) after.push_back(Content(folder_, n));
  EXPECT_EQ(before, after);
  EXPECT_NE(Content(target_.directory, "deployment.json").find(start.Add(base::kMinute).Format()),
            std::string::npos);
}

TEST_F(LegacyTest, DifferentChainUnderTheSameGenerationIsRefused) {
  ASSERT_TRUE(Run("g1", chain_, key_).second);
  const std::string record = Content(target_.directory, "deployment.json");
  const pki::Cert other = pki::MakeCert({.dns_names = domains_, .key = ca_.leaf.key()},
                                        &ca_.intermediate);
  auto [result, ok] = Run("g1", pki::ChainPEM({other, ca_.intermediate}), key_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "immutable generation content changed");
  EXPECT_EQ(result.Phase, "staging");
  EXPECT_EQ(Content(target_.directory, "deployment.json"), record);
}

TEST_F(LegacyTest, PlaintextKeyOfTheGenerationIsReplacedAnotherIsRefused) {
  ASSERT_TRUE(platform::testing::MakeDirectory(target_.directory));
  ASSERT_TRUE(platform::testing::MakeDirectory(folder_));
  ASSERT_TRUE(platform::testing::WriteFile(folder_ + "/privkey.pem", key_));
  ASSERT_TRUE(Run("g1", chain_, key_).second);
  EXPECT_TRUE(Content(folder_, "privkey.pem").starts_with("-----BEGIN ENCRYPTED PRIVATE KEY"));

  const std::string other_folder = target_.directory + "/generation-g2";
  ASSERT_TRUE(platform::testing::MakeDirectory(other_folder));
  const std::string other_key = pki::Key::Generate(pki::KeyType::kECP256).PKCS8PEM();
  ASSERT_TRUE(platform::testing::WriteFile(other_folder + "/privkey.pem", other_key));
  auto [result, ok] = Run("g2", chain_, key_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "immutable generation content changed");
  EXPECT_EQ(Content(other_folder, "privkey.pem"), other_key);
}

TEST_F(LegacyTest, BadGenerationIsRefusedBeforeAnyDirectoryIsCreated) {
  for (std::string_view generation : {"G1", "a/b", "../x", ""}) {
    auto [result, ok] = Run(generation, chain_, key_);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), "invalid artifact generation");
    EXPECT_EQ(result.Phase, "staging");
  }
  EXPECT_FALSE(Exists(target_.directory));
}

TEST(ResultTest, JSONOmitsEmptyFilesAndZeroFraction) {
  Result r;
  r.TargetID = "t";
  r.Generation = "g";
  r.Directory = "/d";
  r.Phase = "stored";
  r.UpdatedAt = base::Time::Date(2026, 1, 2, 3, 4, 5);
  EXPECT_EQ(base::json::Marshal(r),
            "{\"target_id\":\"t\",\"generation\":\"g\",\"directory\":\"/d\",\"phase\":\"stored\","
            "\"updated_at\":\"2026-01-02T03:04:05Z\"}");
  r.Files = {"b", "a"};
  EXPECT_EQ(base::json::Marshal(r),
            "{\"target_id\":\"t\",\"generation\":\"g\",\"directory\":\"/d\",\"phase\":\"stored\","
            "\"updated_at\":\"2026-01-02T03:04:05Z\",\"files\":[\"b\",\"a\"]}");
}

class FakeSecrets : public SecretReader {
 public:
  base::Result<base::SecretBuffer> Get(std::string_view name) override {
    if (name == "fails") return base::Fail("locked");
    if (name == "empty") return base::SecretBuffer();
    return base::SecretBuffer(std::string_view("value"));
  }
};

TEST(ResultTest, SecretReaderErrorAndEmptyReadAlike) {
  FakeSecrets secrets;
  EXPECT_TRUE(readSecret(secrets, "fails").empty());
  EXPECT_TRUE(readSecret(secrets, "empty").empty());
  EXPECT_EQ(readSecret(secrets, "set").view(), "value");
}

}  // namespace
}  // namespace corvane::deploy
