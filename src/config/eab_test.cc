/*
 * Checks the stored form of EAB keys and the references under which they are saved. Key tests
 * compare exact text and then decoded bytes, because a rewrite must change the spelling without
 * changing the key. Reference tests pin two full digests, then show which differences between
 * accounts matter and which do not. Accounts are built by one helper whose defaults are valid, so
 * each case changes just what it is about.
 */
#include "config/eab.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/identifiers.h"

namespace corvane::config {
namespace {

TEST(NormalizeEABHMACTest, Forms) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      // base64url, unpadded or padded: kept as it is (after trimming).
      {"abc-_xyz09", "abc-_xyz09"},
      {"  abc-_xyz09\n", "abc-_xyz09"},
      {"Zm8", "Zm8"},
      {"Zm8=", "Zm8="},
      {"YWJjZA==", "YWJjZA=="},
      // Standard base64, padded or unpadded: rewritten as unpadded base64url.
      {"+/+/Zg==", "-_-_Zg"},
      {"ab+/cd=", "ab+/cd="},  // neither alphabet with this padding: unchanged
      {"+/8=", "-_8"},
      {"+/8", "-_8"},
      {"\t+/8=\r\n", "-_8"},
      // Outside every alphabet: trimmed and otherwise unchanged.
      {"not a key!", "not a key!"},
      {" k\xc3\xa9y ", "k\xc3\xa9y"},
      {"", ""},
      {"   ", ""},
  };
  // The row "ab+/cd=" has seven characters: too few for padded base64, whose length is a multiple
  // of four, while its "=" rules out the unpadded form. It therefore stays as typed.
  for (const auto& c : cases) EXPECT_EQ(NormalizeEABHMAC(c.in).view(), c.want) << c.in;
}

TEST(NormalizeEABHMACTest, ResultDecodesToTheSameKey) {
  // A 32-byte key written in standard base64 with "+", "/" and "=".
  const std::string_view standard = "+/v7/fz9/v8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhc=";
  const base::SecretBuffer stored = NormalizeEABHMAC(standard);
  EXPECT_EQ(stored.view(), "-_v7_fz9_v8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhc");
  auto key = DecodeEABHMAC(stored.view());
  ASSERT_TRUE(key.has_value());
  // The 44 characters are eleven groups of four, the last with one "=", which makes 10 * 3 + 2 =
  // 32 bytes. The first and last bytes are checked because a wrong alphabet would alter the start
  // and lost padding could cut the end.
  ASSERT_EQ(key->size(), 32u);
  EXPECT_EQ(key->data()[0], 0xfb);
  EXPECT_EQ(key->data()[31], 0x17);
}

TEST(DecodeEABHMACTest, PaddedAndUnpadded) {
  EXPECT_EQ(DecodeEABHMAC("Zm8")->view(), "fo");
  EXPECT_EQ(DecodeEABHMAC("Zm8=")->view(), "fo");
  // The digits "-", "_" and "8" are 62, 63 and 60. Their 18 bits give the bytes fb and ff, with
  // two zero bits left over.
  EXPECT_EQ(DecodeEABHMAC("-_8")->view(), "\xfb\xff");
  EXPECT_FALSE(DecodeEABHMAC("+/8").has_value());
  // Padding has to be exact: three digits take one "=", so two are refused.
  EXPECT_FALSE(DecodeEABHMAC("Zm8==").has_value());
  EXPECT_FALSE(DecodeEABHMAC("not a key!").has_value());
}

Account MakeAccount(std::string directory, std::string id = "acct-1",
                    std::string eab_key_id = "kid-1") {
  Account account;
  account.id = std::move(id);
  account.directory = std::move(directory);
  account.eab_key_id = std::move(eab_key_id);
  return account;
}

// A failed reference is recorded as a test failure and comes back as empty text, so the calling
// test carries on with its remaining cases.
std::string Ref(const Account& account) {
  auto ref = EABSecretRef(account);
  EXPECT_TRUE(ref.has_value()) << account.directory << ": " << ref.error().message();
  return ref.value_or("");
}

TEST(EABSecretRefTest, PinnedDigests) {
  // The digests are of the exact JSON texts, computed independently; they must never change, or
  // keys stored by earlier versions are lost.
  //   ["https://acme.example.org/directory","acct-1","kid-1"]
  EXPECT_EQ(Ref(MakeAccount("https://acme.example.org/directory")),
            "eab:v2:a95f975535f3f63e6d577bb3d57e898a62c0f9fb4977a2197681b0cd3d3d07ca");
  //   ["https://[2001:db8::1]:8443/acme/dir%2Fx","acct_2",
  //    "k\u003c\u0026\u003e\u2028\ufffd\b\"\\\t"]
  EXPECT_EQ(Ref(MakeAccount("HTTPS://[2001:DB8:0::1]:8443/acme/dir%2Fx", "acct_2",
                            "k<&>\xe2\x80\xa8\xff\b\"\\\t")),
            "eab:v2:61cf1a8fc8d4c6cc2ae9ff060d159902f76c7216c9364f7c1c237fe8f152b74f");
}

TEST(EABSecretRefTest, EquivalentDirectorySpellingsShareTheReference) {
  const std::string base = Ref(MakeAccount("https://acme.example.org/directory"));
  const std::string_view same[] = {
      "https://ACME.Example.ORG/directory",
      "https://acme.example.org./directory",
      "https://acme.example.org:443/directory",
      "HTTPS://acme.example.org/directory",
  };
  for (std::string_view d : same) EXPECT_EQ(Ref(MakeAccount(std::string(d))), base) << d;

  // An empty path and "/" name the same directory, with or without the default port 443.
  const std::string root = Ref(MakeAccount("https://acme.example.org"));
  EXPECT_EQ(Ref(MakeAccount("https://acme.example.org/")), root);
  EXPECT_EQ(Ref(MakeAccount("https://acme.example.org:443")), root);

  const std::string_view different[] = {
      "https://acme.example.org:8443/directory", "https://acme.example.org/directory/",
      "https://acme.example.org/Directory",      "https://acme.example.org/other",
      "https://acme.example.net/directory",
  };
  // Beyond the host, spelling counts: a final slash or a capital letter in the path makes another
  // directory, and so does a port other than 443.
  for (std::string_view d : different) EXPECT_NE(Ref(MakeAccount(std::string(d))), base) << d;
  EXPECT_NE(root, base);

  // The account id and the key id are part of the identity.
  EXPECT_NE(Ref(MakeAccount("https://acme.example.org/directory", "acct-2")), base);
  EXPECT_NE(Ref(MakeAccount("https://acme.example.org/directory", "acct-1", "kid-2")), base);
}

TEST(EABSecretRefTest, StableAcrossCalls) {
  const Account account = MakeAccount("https://acme.example.org/directory");
  const std::string first = Ref(account);
  EXPECT_TRUE(first.starts_with("eab:v2:"));
  // Seven characters of prefix, then two hex digits for each of the 32 digest bytes.
  EXPECT_EQ(first.size(), 7u + 64u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ref(account), first);
}

// The first three accounts have a good directory and a bad identity, the capital in "Acct-1" being
// enough for that. The others have a good identity, so the directory's own error must come through
// unchanged.
TEST(EABSecretRefTest, Errors) {
  struct Case {
    Account account;
    std::string want;
  } cases[] = {
      {MakeAccount("https://acme.example.org/directory", "acct-1", ""),
       std::string(kEABIdentityRequired)},
      {MakeAccount("https://acme.example.org/directory", "Acct-1"),
       std::string(kEABIdentityRequired)},
      {MakeAccount("https://acme.example.org/directory", ""), std::string(kEABIdentityRequired)},
      {MakeAccount("http://acme.example.org/directory"), std::string(kHTTPSRequired)},
      {MakeAccount("https://acme.example.org:0/directory"), "invalid ACME directory port"},
      {MakeAccount("https://acme_ca.example.org/directory"), "invalid ACME directory host"},
  };
  for (const auto& c : cases) {
    auto ref = EABSecretRef(c.account);
    ASSERT_FALSE(ref.has_value()) << c.account.id << " " << c.account.directory;
    EXPECT_EQ(ref.error().message(), c.want);
  }
}

}  // namespace
}  // namespace corvane::config
