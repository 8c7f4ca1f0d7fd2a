#include "secrets/store.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/build_settings.h"
#include "platform/access_list.h"
#include "platform/test_support.h"
#include "safeio/buckets.h"

namespace corvane::secrets {
namespace {

namespace ptest = platform::testing;

constexpr std::string_view kUnreadableText =
    "protected secret exists but cannot be read on this host";
constexpr std::string_view kDecodeText = "protected secret cannot be decoded by this host";

// Values come in and go out only as wiping buffers.
static_assert(std::is_same_v<decltype(std::declval<const Store&>().Get("")),
                             base::Result<base::SecretBuffer>>);
static_assert(
    !std::is_invocable_v<decltype(&Store::Put), const Store&, std::string_view, std::string_view>);

base::SecretBuffer Secret(std::string_view text) { return base::SecretBuffer(text); }

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = safeio::OpenState(tmp_.Join("data"));
    ASSERT_TRUE(files.has_value()) << files.error().message();
    files_ = std::move(*files);
    auto organized = files_->OrganizeState();
    ASSERT_TRUE(organized.has_value()) << organized.error().message();
    store_.emplace(OnMachine("this-machine"));
  }

  // A secret store over the same data directory with a machine key of its own ("another
  // machine"): `name` picks the key.
  Store OnMachine(std::string_view name) {
    return Store::New(*files_, platform::MachineProtection(tmp_.Join(std::string(name) + "/key")));
  }
  std::string SecretPath(std::string_view reference) const {
    return tmp_.Join("data/secrets/" + filename(reference));
  }
  std::string RawBlob(std::string_view reference) {
    auto raw = files_->Read(filename(reference), kMaxSecretFileSize);
    EXPECT_TRUE(raw.has_value()) << raw.error().message();
    return raw ? *raw : "";
  }

  ptest::TempDir tmp_;
  std::unique_ptr<safeio::Store> files_;
  std::optional<Store> store_;  // over files_, once SetUp has opened them
};

void ExpectUnreadable(const base::Result<base::SecretBuffer>& got, std::string_view cause) {
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrUnreadable)) << got.error().message();
  EXPECT_FALSE(got.error().Is(safeio::kErrNotExist)) << got.error().message();
  EXPECT_EQ(got.error().message().substr(0, kUnreadableText.size() + 2),
            std::string(kUnreadableText) + ": ");
  EXPECT_NE(got.error().message().find(cause), std::string::npos) << got.error().message();
}

TEST_F(SecretStoreTest, RoundTripUnderTheReferenceFileName) {
  const struct Case {
    std::string reference;
    std::string value;
  } cases[] = {
      {"account:acct-1:https://acme.example/directory", "-----BEGIN PRIVATE KEY-----\nMIIE\n"},
      {"dns:https://api.example:deleg-7", "credential"},
      {"cloud:https://api.example", "ck_live_0123456789"},
      {RemoteRef("wf-1", "f5"), "appliance password"},
      {SealingRef("key-9"), std::string("\0\x01\xfe\xff", 4)},
      {"output:dep:legacy", "x"},
      {"workflow:wf:secret with spaces / and : colons", std::string(kMaxSecretSize, 's')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    const base::SecretBuffer value = Secret(c.value);
    ASSERT_TRUE(store_->Put(c.reference, value).has_value());
    EXPECT_EQ(value.view(), c.value) << "the caller's value is left alone";

    // The file sits in the secrets bucket and holds only the sealed blob.
    EXPECT_EQ(safeio::stateBucket(filename(c.reference)), "secrets");
    EXPECT_EQ(files_->FilePath(filename(c.reference)), SecretPath(c.reference));
    const std::string blob = RawBlob(c.reference);
    EXPECT_EQ(blob.size(), c.value.size() + platform::kProtectedOverhead);
    if (c.value.size() >= 8) {
      EXPECT_EQ(blob.find(c.value.substr(0, 8)), std::string::npos) << "plaintext in the file";
    }

    auto got = store_->Get(c.reference);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->view(), c.value);
  }
}

TEST_F(SecretStoreTest, ReaderInterfaceIsTheStoresGet) {
  ASSERT_TRUE(store_->Put("output:d:o", Secret("pfx password")).has_value());
  const Reader& reader = *store_;
  auto got = reader.Get("output:d:o");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->view(), "pfx password");
}

TEST_F(SecretStoreTest, PutReplacesAndAFailedPutKeepsThePreviousValue) {
  ASSERT_TRUE(store_->Put("ref", Secret("first")).has_value());
  ASSERT_TRUE(store_->Put("ref", Secret("second")).has_value());
  EXPECT_EQ(store_->Get("ref")->view(), "second");

  EXPECT_FALSE(store_->Put("ref", Secret("")).has_value());
  // A machine whose key is refused cannot seal: the stored value stays.
  const std::string bad_key_dir = tmp_.Join("bad-machine");
  ASSERT_TRUE(ptest::MakeDirectory(bad_key_dir).has_value());
  ASSERT_TRUE(ptest::ChangeMode(bad_key_dir, 0700).has_value());
  ASSERT_TRUE(ptest::WriteFile(bad_key_dir + "/key", std::string(31, 'k')).has_value());
  ASSERT_TRUE(ptest::ChangeMode(bad_key_dir + "/key", 0600).has_value());
  auto failed = OnMachine("bad-machine").Put("ref", Secret("third"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), kDecodeText);
  EXPECT_EQ(store_->Get("ref")->view(), "second");
}

TEST_F(SecretStoreTest, InputLimits) {
  const struct Case {
    const char* name;
    std::string reference;
    size_t size;
    bool ok;
  } cases[] = {
      {"exactly the limit", "ref", kMaxSecretSize, true},
      {"one byte", "ref", 1, true},
      {"one byte over", "ref", kMaxSecretSize + 1, false},
      {"empty value", "ref", 0, false},
      {"empty reference", "", 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Remove(c.reference).has_value());
    auto put = store_->Put(c.reference, base::SecretBuffer(std::string(c.size, 'v')));
    if (c.ok) {
      ASSERT_TRUE(put.has_value()) << put.error().message();
      EXPECT_EQ(store_->Get(c.reference)->size(), c.size);
      continue;
    }
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().message(), "invalid secret input");
    EXPECT_TRUE(store_->Get(c.reference).error().Is(safeio::kErrNotExist)) << "nothing written";
  }
}

TEST_F(SecretStoreTest, MissingIsToldApartFromUnreadable) {
  auto missing = store_->Get("never stored");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(safeio::kErrNotExist)) << missing.error().message();
  EXPECT_FALSE(missing.error().Is(kErrUnreadable)) << missing.error().message();

  // The same holds when this machine has no key at all yet.
  auto no_key = OnMachine("fresh-machine").Get("never stored");
  ASSERT_FALSE(no_key.has_value());
  EXPECT_TRUE(no_key.error().Is(safeio::kErrNotExist)) << no_key.error().message();
}

TEST_F(SecretStoreTest, EmptyFileIsUnreadable) {
  ASSERT_TRUE(files_->Write(filename("ref"), "").has_value());
  auto got = store_->Get("ref");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrUnreadable));
  EXPECT_EQ(got.error().message(), std::string(kUnreadableText) + ": empty protected data");
}

TEST_F(SecretStoreTest, BlobOfAnotherMachineIsUnreadable) {
  ASSERT_TRUE(OnMachine("other-machine").Put("cloud:https://api", Secret("key")).has_value());
  ASSERT_TRUE(store_->Put("make-this-machines-key", Secret("v")).has_value());
  auto got = store_->Get("cloud:https://api");
  ExpectUnreadable(got, kDecodeText);
  EXPECT_EQ(got.error().message(), std::string(kUnreadableText) + ": " + std::string(kDecodeText));
  // Without any key on this machine the answer is the same.
  ExpectUnreadable(OnMachine("keyless-machine").Get("cloud:https://api"), kDecodeText);
}

TEST_F(SecretStoreTest, DamagedFilesAreUnreadable) {
  const struct Case {
    const char* name;
    std::function<std::string(std::string)> change;
    std::string_view cause;
  } cases[] = {
      {"flipped ciphertext bit",
       [](std::string b) {
         b[1 + platform::kProtectedNonceSize] ^= 0x01;
         return b;
       },
       kDecodeText},
      {"flipped tag bit",
       [](std::string b) {
         b.back() ^= 0x40;
         return b;
       },
       kDecodeText},
      {"truncated", [](std::string b) { return b.substr(0, b.size() - 1); }, kDecodeText},
      {"garbage at the size limit",
       [](std::string) { return std::string(kMaxSecretFileSize, '\x01'); }, kDecodeText},
      {"one byte over the size limit",
       [](std::string) { return std::string(kMaxSecretFileSize + 1, '\x01'); },
       "state file exceeds size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Put("ref", Secret("the value")).has_value());
    ASSERT_TRUE(files_->Write(filename("ref"), c.change(RawBlob("ref"))).has_value());
    ExpectUnreadable(store_->Get("ref"), c.cause);
  }
}

// A blob opens only under the reference it was written for.
TEST_F(SecretStoreTest, BlobMovedToAnotherReferenceIsUnreadable) {
  const struct Case {
    const char* name;
    std::string from;
    std::string to;
  } cases[] = {
      {"another delegation", "dns:https://api.example:a", "dns:https://api.example:b"},
      {"another kind of secret", "output:d:o", "cloud:https://api.example"},
      {"a reference that differs in case", "dns:A", "dns:a"},
      {"a reference that extends the other", "dns:a", "dns:ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Put(c.from, Secret("secret of from")).has_value());
    ASSERT_TRUE(store_->Put(c.to, Secret("secret of to")).has_value());
    ASSERT_TRUE(files_->Write(filename(c.to), RawBlob(c.from)).has_value());
    ExpectUnreadable(store_->Get(c.to), kDecodeText);
    auto from = store_->Get(c.from);
    ASSERT_TRUE(from.has_value()) << from.error().message();
    EXPECT_EQ(from->view(), "secret of from");
  }
}

// Earlier builds sealed every secret with the entropy text alone; those files still read, and
// the next Put writes the bound form.
TEST_F(SecretStoreTest, SecretsOfEarlierBuildsStillRead) {
  const platform::MachineProtection machine(tmp_.Join("this-machine/key"));
  const std::string value = "written by an earlier build";
  auto legacy =
      machine.Protect(std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()),
                      build::kSecretEntropy);
  ASSERT_TRUE(legacy.has_value()) << legacy.error().message();
  ASSERT_TRUE(
      files_
          ->Write(filename("dns:old"),
                  std::string_view(reinterpret_cast<const char*>(legacy->data()), legacy->size()))
          .has_value());
  auto got = store_->Get("dns:old");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->view(), value);

  ASSERT_TRUE(store_->Put("dns:old", Secret("rewritten")).has_value());
  const std::string bound = RawBlob("dns:old");
  auto as_legacy =
      machine.Unprotect(std::span(reinterpret_cast<const uint8_t*>(bound.data()), bound.size()),
                        build::kSecretEntropy);
  EXPECT_FALSE(as_legacy.has_value()) << "a new blob must not open without its reference";
  auto again = store_->Get("dns:old");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->view(), "rewritten");
}

TEST_F(SecretStoreTest, FilesTheDataDirectoryRefusesAreUnreadable) {
  // A second name for the file (a hard link) is refused by the data directory's rules.
  ASSERT_TRUE(store_->Put("linked", Secret("v")).has_value());
  ASSERT_TRUE(ptest::MakeHardLink(SecretPath("linked"), tmp_.Join("outside-copy")).has_value());
  auto linked = store_->Get("linked");
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(linked.error().Is(kErrUnreadable)) << linked.error().message();
  EXPECT_FALSE(linked.error().Is(safeio::kErrNotExist));

  // A file owned by an untrusted account.
  ASSERT_TRUE(store_->Put("foreign", Secret("v")).has_value());
  ASSERT_TRUE(ptest::ChangeOwner(SecretPath("foreign"), ptest::kNobodySID).has_value());
  auto foreign = store_->Get("foreign");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().Is(kErrUnreadable)) << foreign.error().message();
  EXPECT_TRUE(foreign.error().Is(platform::kErrUntrustedOwner)) << foreign.error().message();
  EXPECT_FALSE(foreign.error().Is(safeio::kErrNotExist));
}

TEST_F(SecretStoreTest, Remove) {
  EXPECT_TRUE(store_->Remove("never stored").has_value());
  ASSERT_TRUE(store_->Put("ref", Secret("v")).has_value());
  ASSERT_TRUE(store_->Remove("ref").has_value());
  auto got = store_->Get("ref");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(safeio::kErrNotExist)) << got.error().message();
  EXPECT_TRUE(store_->Remove("ref").has_value());
}

TEST_F(SecretStoreTest, ReferencesDifferingInCaseAreDifferentSecrets) {
  ASSERT_TRUE(store_->Put("cloud:https://API.example", Secret("upper")).has_value());
  ASSERT_TRUE(store_->Put("cloud:https://api.example", Secret("lower")).has_value());
  EXPECT_EQ(store_->Get("cloud:https://API.example")->view(), "upper");
  EXPECT_EQ(store_->Get("cloud:https://api.example")->view(), "lower");
}

TEST_F(SecretStoreTest, ConcurrentPutsOfOneReferenceAllSucceed) {
  constexpr int kWriters = 6;
  std::vector<base::Status> results(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] { results[i] = store_->Put("shared", Secret(std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().message();
  auto got = store_->Get("shared");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->size(), 1u);
}

TEST(SecretFileNameTest, IsTheDigestOfTheExactBytes) {
  const struct Case {
    std::string reference;
    std::string want;
  } cases[] = {
      {"", "secret-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.bin"},
      {"abc", "secret-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.bin"},
      {"ABC", "secret-b5d4045c3f466fa91fe2cc6abe79232a1a57cdf104f7a26e716e0a1e2789df78.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    const std::string name = filename(c.reference);
    EXPECT_EQ(name, c.want);
    EXPECT_EQ(safeio::stateBucket(name), "secrets");
  }
  // Every byte counts, a NUL included.
  EXPECT_NE(filename(std::string("a\0b", 3)), filename("ab"));
}

TEST(SecretReferenceTest, Builders) {
  EXPECT_EQ(RemoteRef("wf-1", "f5-admin"), "remote:wf-1:f5-admin");
  EXPECT_EQ(RemoteRef("", ""), "remote::");
  EXPECT_EQ(RemoteRef("a:b", "c"), "remote:a:b:c");
  EXPECT_EQ(SealingRef("k1"), "sealing:k1");
  EXPECT_EQ(SealingRef(""), "sealing:");
}

TEST(SecretEntropyTest, IsTwentyEightAsciiBytes) {
  EXPECT_EQ(build::kSecretEntropy.size(), 28u);
  for (char ch : build::kSecretEntropy) EXPECT_TRUE(ch > 0x20 && ch < 0x7f) << ch;
}

}  // namespace
}  // namespace corvane::secrets
