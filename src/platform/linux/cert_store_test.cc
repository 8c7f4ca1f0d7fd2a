/*
 * Exercises a certificate store kept as files in per-store directories, both through its public
 * calls and by tampering with the files underneath. Tests open a store under a fresh temporary
 * root, add DER certificates, and use the returned thumbprint as the handle for lookups,
 * properties and keys. File names are built from that thumbprint plus a suffix, which lets a test
 * plant damage or inspect permissions directly. A write open has to come first where a test
 * touches those files, because it creates the directories. The closing tests run several threads
 * against one store directory.
 */
#include "platform/cert_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/strings.h"
#include "platform/linux/acl_test_util.h"
#include "platform/test_support.h"
#include "testing/pki.h"

namespace corvane::platform {
namespace {

using testing::ChangeMode;
using ::testing::IsEmpty;
using testing::MakeDirectory;
using testing::MakeSymlink;
using testing::TempDir;
using testing::WriteFile;

std::vector<uint8_t> BytesOf(std::string_view s) { return {s.begin(), s.end()}; }

class CertStoreTest : public ::testing::Test {
 protected:
  // The root is a path inside the temporary directory that the fixture does not create, so tests
  // can observe whether opening a store makes it.
  CertStoreOptions Options() const { return {.root = dir_.Join("stores")}; }
  CertStore OpenRoot(CertStore::Access access = CertStore::Access::kWrite) {
    auto store = CertStore::Open(CertStoreLocation::kLocalMachine, "Root", access, Options());
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return std::move(*store);
  }

  TempDir dir_;
  std::vector<uint8_t> a_ = corvane::testing::MakeCA("Root A").DER();
  std::vector<uint8_t> b_ = corvane::testing::MakeCA("Root B").DER();
};

TEST_F(CertStoreTest, AddFindEnumerateDelete) {
  CertStore store = OpenRoot();
  EXPECT_EQ(store.name(), "LocalMachine\\Root");
  auto ta = store.Add(a_);
  ASSERT_TRUE(ta.has_value()) << ta.error().message();
  // The thumbprint returned by Add equals the one computed from the DER alone, so tests can name a
  // certificate that was not stored.
  EXPECT_EQ(*ta, CertificateThumbprint(a_));
  ASSERT_TRUE(store.Add(b_).has_value());
  EXPECT_TRUE(store.Add(a_).error().Is(kErrCertificateExists));

  auto all = store.Enumerate();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  // Lookup has to accept the thumbprint in lower case as well as in the form Add returned.
  auto found = store.Find(base::ToLowerASCII(*ta));
  ASSERT_TRUE(found.has_value());
  // Two layers are checked: the outer result says the lookup worked, the inner optional says the
  // certificate is there.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->der, a_);

  ASSERT_TRUE(store.Delete(*ta).has_value());
  // Absence is reported differently by call: a second Delete is an error, while Find succeeds with
  // an empty optional.
  EXPECT_TRUE(store.Delete(*ta).error().Is(kErrCertificateNotFound));
  EXPECT_FALSE(store.Find(*ta)->has_value());
  EXPECT_EQ(store.Enumerate()->size(), 1u);

  // Another value on the same store sees the same contents.
  CertStore reader = OpenRoot(CertStore::Access::kRead);
  EXPECT_EQ(reader.Enumerate()->size(), 1u);
  EXPECT_FALSE(reader.Add(a_).has_value()) << "a store opened for reading refuses writes";
}

TEST_F(CertStoreTest, Properties) {
  CertStore store = OpenRoot();
  const std::vector<uint8_t> usage = BytesOf("\x30\x00");
  auto tp = store.Add(a_, {{kEnhancedKeyUsageProperty, usage}});
  ASSERT_TRUE(tp.has_value());
  EXPECT_EQ(store.GetProperty(*tp, kEnhancedKeyUsageProperty).value(), usage);
  // A missing property on a stored certificate is a success holding an empty optional; a missing
  // certificate, checked further down, is an error.
  EXPECT_FALSE(store.GetProperty(*tp, kFriendlyNameProperty).value().has_value());

  ASSERT_TRUE(store.SetProperty(*tp, kFriendlyNameProperty, BytesOf("name")).has_value());
  ASSERT_TRUE(store.SetProperty(*tp, kEnhancedKeyUsageProperty, BytesOf("\x30\x01\x00")).has_value());
  // Setting a property that exists replaces its value, and removing it must leave the friendly
  // name untouched.
  EXPECT_EQ(store.GetProperty(*tp, kEnhancedKeyUsageProperty).value(), BytesOf("\x30\x01\x00"));
  ASSERT_TRUE(store.RemoveProperty(*tp, kEnhancedKeyUsageProperty).has_value());
  EXPECT_FALSE(store.GetProperty(*tp, kEnhancedKeyUsageProperty).value().has_value());
  EXPECT_EQ(store.GetProperty(*tp, kFriendlyNameProperty).value(), BytesOf("name"));

  // Both ends of the size range are refused: an empty value, and one that is a single byte over
  // kMaxPropertyBytes.
  EXPECT_FALSE(store.SetProperty(*tp, 1, {}).has_value());
  EXPECT_FALSE(store.SetProperty(*tp, 1, std::vector<uint8_t>(kMaxPropertyBytes + 1)).has_value());
  const std::string other = CertificateThumbprint(b_);
  EXPECT_TRUE(store.GetProperty(other, 9).error().Is(kErrCertificateNotFound));
  EXPECT_TRUE(store.SetProperty(other, 9, usage).error().Is(kErrCertificateNotFound));

  // Removing a certificate drops its properties: a later add starts without them.
  ASSERT_TRUE(store.Delete(*tp).has_value());
  ASSERT_TRUE(store.Add(a_).has_value());
  EXPECT_FALSE(store.GetProperty(*tp, kFriendlyNameProperty).value().has_value());
}

TEST_F(CertStoreTest, KeySlot) {
  CertStore store = OpenRoot();
  const corvane::testing::Cert leaf = corvane::testing::MakeCert({.dns_names = {"a.test"}});
  const corvane::testing::Cert other = corvane::testing::MakeCert({.dns_names = {"b.test"}});
  const std::vector<uint8_t> key = leaf.key().PKCS8DER();
  const std::vector<std::string> readers = {std::string(testing::kNobodySID)};

  // A key of another certificate, or bytes that are no key, store nothing.
  EXPECT_FALSE(store.Add(leaf.DER(), {}, CertKey{.pkcs8 = other.key().PKCS8DER()}).has_value());
  EXPECT_FALSE(store.Add(leaf.DER(), {}, CertKey{.pkcs8 = BytesOf("no key")}).has_value());
  // The key matches here, so the reader that cannot be granted is the sole reason for refusal, and
  // it has its own error code.
  auto refused = store.Add(leaf.DER(), {}, CertKey{.pkcs8 = key, .readers = std::vector<std::string>{"S-1-22-1-x"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrKeyReaderGrant)) << refused.error().message();
  // All three refused calls used this certificate, so finding nothing shows that a bad key or
  // reader also keeps the certificate out.
  EXPECT_FALSE(store.Find(CertificateThumbprint(leaf.DER()))->has_value());

  auto tp = store.Add(leaf.DER(), {}, CertKey{.pkcs8 = key, .readers = readers});
  ASSERT_TRUE(tp.has_value()) << tp.error().message();
  auto got = store.GetKey(*tp);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(std::vector<uint8_t>((*got)->span().begin(), (*got)->span().end()), key);
  const std::string file = Options().root + "/LocalMachine/Root/" + *tp + ".key";
  // The reader appears as the named entry u:65534 with read access. The mask entry caps what named
  // users and groups get, so it must include r for the grant to take effect; the owning group and
  // others get nothing.
  EXPECT_EQ(host::AclText(file), "u::rw-,u:65534:r--,g::---,m::r--,o::---");

  // Removing the certificate keeps its key; storing it again without one finds the slot.
  ASSERT_TRUE(store.Delete(*tp).has_value());
  ASSERT_TRUE(store.Add(leaf.DER()).has_value());
  EXPECT_TRUE(store.GetKey(*tp)->has_value());
  ASSERT_TRUE(store.SetKey(*tp, CertKey{.pkcs8 = key}).has_value());
  // SetKey replaces the access list along with the key: without readers, the named entry and its
  // mask are gone.
  EXPECT_EQ(host::AclText(file), "u::rw-,g::---,o::---");
  EXPECT_FALSE(store.SetKey(*tp, CertKey{.pkcs8 = other.key().PKCS8DER()}).has_value());
  // Writing a key needs a stored certificate, whereas reading the key of an unknown one succeeds
  // with an empty optional.
  EXPECT_TRUE(store.SetKey(CertificateThumbprint(other.DER()), CertKey{.pkcs8 = key})
                  .error()
                  .Is(kErrCertificateNotFound));
  EXPECT_FALSE(store.GetKey(CertificateThumbprint(other.DER()))->has_value());
}

TEST_F(CertStoreTest, StalePropertiesOfAnInterruptedRemovalAreDropped) {
  CertStore store = OpenRoot();
  const std::string tp = CertificateThumbprint(a_);
  const std::string dir = Options().root + "/LocalMachine/Root/";
  // Leaves a properties file with no certificate beside it, the state after a removal that stopped
  // halfway. Add must discard it, or the new certificate would inherit old properties.
  ASSERT_TRUE(WriteFile(dir + tp + ".properties", "11 bmFtZQ==\n").has_value());
  ASSERT_TRUE(store.Add(a_).has_value());
  EXPECT_FALSE(store.GetProperty(tp, kFriendlyNameProperty).value().has_value());
}

TEST_F(CertStoreTest, RefusesWhatIsNotACertificate) {
  CertStore store = OpenRoot();
  // A valid certificate followed by one extra byte: a parser that stops at the end of the first
  // DER element would wrongly take it.
  std::vector<uint8_t> trailing = a_;
  trailing.push_back(0);
  for (const auto& bad : {std::vector<uint8_t>{}, BytesOf("not DER"), trailing}) {
    EXPECT_FALSE(store.Add(bad).has_value());
  }
  EXPECT_THAT(store.Enumerate().value(), IsEmpty());
  // Text that is not a thumbprint is an error, unlike a well-formed thumbprint with no
  // certificate, which gives an empty optional.
  EXPECT_FALSE(store.Find("XYZ").has_value());
}

TEST_F(CertStoreTest, DamagedEntriesAreErrorsNotSkipped) {
  const std::string tp = CertificateThumbprint(a_);
  // One way to damage a store directory. The path passed to `damage` ends in a slash, and the
  // returned status keeps a failed setup apart from a failed expectation.
  struct Case {
    std::string name;
    std::function<base::Status(const std::string& dir)> damage;
  };
  const Case cases[] = {
      {"link in place of a certificate",
       [&](const std::string& dir) { return MakeSymlink("/etc/hostname", dir + tp + ".cer"); }},
      {"directory in place of a certificate",
       [&](const std::string& dir) { return MakeDirectory(dir + tp + ".cer"); }},
      {"content that does not match its name",
       [&](const std::string& dir) {
         // The content is a valid certificate, but its thumbprint is that of b_ while the file is
         // named after a_.
         return WriteFile(dir + tp + ".cer", std::string(b_.begin(), b_.end()));
       }},
      {"name that is no thumbprint",
       [&](const std::string& dir) { return WriteFile(dir + "x.cer", "x"); }},
      {"malformed properties",
       [&](const std::string& dir) {
         return WriteFile(dir + CertificateThumbprint(b_) + ".properties", "nine AAAA\n");
       }},
      {"property line without a value",
       [&](const std::string& dir) {
         return WriteFile(dir + CertificateThumbprint(b_) + ".properties", "9\n");
       }},
      {"property line cut short",
       [&](const std::string& dir) {
         // Differs from a complete line just by the absent newline, which is how a truncated write
         // is recognised.
         return WriteFile(dir + CertificateThumbprint(b_) + ".properties", "9 AAAA");
       }},
      {"property given twice",
       [&](const std::string& dir) {
         // Each line is well formed by itself; the repeated property number is what makes the file
         // invalid.
         return WriteFile(dir + CertificateThumbprint(b_) + ".properties", "9 AAAA\n9 AAAA\n");
       }},
  };
  for (const auto& c : cases) {
    // Every case gets its own root, so one kind of damage cannot hide or cause the result of the
    // next.
    TempDir fresh;
    CertStoreOptions options{.root = fresh.Join("stores")};
    auto store = CertStore::Open(CertStoreLocation::kLocalMachine, "Root",
                                 CertStore::Access::kWrite, options);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->Add(b_).has_value());
    ASSERT_TRUE(c.damage(options.root + "/LocalMachine/Root/").has_value()) << c.name;
    const bool listed = store->Enumerate().has_value();
    const bool read = store->GetProperty(CertificateThumbprint(b_), 9).has_value();
    // Either call may be the one that reports the damage. The expectation fails when both succeed,
    // meaning the damage went unnoticed.
    EXPECT_FALSE(listed && read) << c.name;
  }
}

TEST_F(CertStoreTest, DirectoriesAreOwnerOnly) {
  CertStore store = OpenRoot();
  for (const std::string& path :
       {Options().root, Options().root + "/LocalMachine", Options().root + "/LocalMachine/Root"}) {
    // lstat does not follow links, so a link standing in for a directory would show its own mode
    // here.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The 07777 mask also covers the setuid, setgid and sticky bits, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
  }
  // Loosening a parent is enough to refuse the store, even for reading and although the Root
  // directory itself is still 0700.
  ASSERT_TRUE(ChangeMode(Options().root + "/LocalMachine", 0755).has_value());
  EXPECT_FALSE(
      CertStore::Open(CertStoreLocation::kLocalMachine, "Root", CertStore::Access::kRead, Options())
          .has_value());
  // The mode goes back first, so that the refusal below comes from the link and not from the
  // parent's permissions.
  ASSERT_TRUE(ChangeMode(Options().root + "/LocalMachine", 0700).has_value());

  // A link in place of a store is refused, also when it points at a good store.
  ASSERT_TRUE(
      MakeSymlink(Options().root + "/LocalMachine/Root", Options().root + "/LocalMachine/My")
          .has_value());
  EXPECT_FALSE(
      CertStore::Open(CertStoreLocation::kLocalMachine, "My", CertStore::Access::kWrite, Options())
          .has_value());
  // Names that could leave the store's directory or be cut short. The explicit length 4 keeps the
  // NUL and the t; without it the view would end after "Ro", an ordinary name.
  for (std::string_view name :
       std::vector<std::string_view>{"", "..", "a/b", "Root\\x", std::string_view("Ro\0t", 4)}) {
    EXPECT_FALSE(
        CertStore::Open(CertStoreLocation::kCurrentUser, name, CertStore::Access::kWrite, Options())
            .has_value())
        << name;
  }
}

TEST_F(CertStoreTest, ReadingAStoreThatDoesNotExistYet) {
  // A read open of an absent store succeeds and behaves as an empty store, so callers need no
  // special case for it.
  auto store = CertStore::Open(CertStoreLocation::kCurrentUser, "WebHosting",
                               CertStore::Access::kRead, Options());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_THAT(store->Enumerate().value(), IsEmpty());
  EXPECT_FALSE(store->Find(CertificateThumbprint(a_)).value().has_value());
  struct stat st {};
  EXPECT_NE(::lstat(Options().root.c_str(), &st), 0) << "reading creates nothing";
}

TEST_F(CertStoreTest, ConcurrentAddsOfOneCertificate) {
  std::vector<std::thread> threads;
  std::atomic<int> added = 0;
  std::atomic<int> existed = 0;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      // Each thread opens its own store value, so the exclusion must hold between separate values
      // on one directory, not just inside one object.
      auto store = CertStore::Open(CertStoreLocation::kLocalMachine, "Root",
                                   CertStore::Access::kWrite, Options());
      if (!store) return;
      auto got = store->Add(a_);
      if (got) added++;
      // Any other outcome, including a failed open, raises neither counter, so the totals 1 and 7
      // account for all eight threads.
      if (!got && got.error().Is(kErrCertificateExists)) existed++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(existed.load(), 7);
}

TEST_F(CertStoreTest, OneStoreSharedBetweenThreads) {
  CertStore store = OpenRoot();
  // Filled completely before the threads start, since they hold references to its elements and
  // growth could move them.
  std::vector<std::vector<uint8_t>> certs;
  for (int i = 0; i < 6; i++) {
    certs.push_back(corvane::testing::MakeCA("Shared " + std::to_string(i)).DER());
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (const auto& der : certs) {
    threads.emplace_back([&store, &der, &failures] {
      auto tp = store.Add(der);
      // The checks run left to right, so *tp is read only after Add succeeded. Enumerate runs
      // while other threads may be halfway through their own writes and must still succeed.
      if (!tp || !store.SetProperty(*tp, kFriendlyNameProperty, der) || !store.Enumerate()) {
        failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto all = store.Enumerate();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), certs.size());
  for (const auto& cert : *all) {
    // Each property holds its own certificate's DER, so a value written under another thread's
    // thumbprint would show up as a mismatch.
    EXPECT_EQ(store.GetProperty(cert.thumbprint, kFriendlyNameProperty).value(), cert.der);
  }
}

}  // namespace
}  // namespace corvane::platform
