// `corvane private-ca trust` and `untrust` as the built program against the real agent service,
// registered with the fake platform that offers one private CA (platform_agent_peer.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "base/clock.h"
#include "base/json/bind.h"
#include "base/strings.h"
#include "cmd/corvane/platform_agent_peer.h"
#include "platform/cert_store.h"
#include "privateca/ca.h"
#include "testing/fake_platform.h"
#include "testing/fake_private_ca.h"
#include "testing/platform_routes.h"

namespace corvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Expected values come from the fake CA itself and from the store on disk, so a test can check the
// program's output against something the program did not print.
class TrustPeerTest : public PlatformAgentPeerTest {
 protected:
  void SetUp() override {
    // The CA goes onto the fake platform before the base SetUp runs, so that it is already on
    // offer when the agent registers.
    ca_.Install(platform_);
    PlatformAgentPeerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before a client is run.
    if (IsSkipped() || HasFatalFailure()) return;
    const ClientRun refreshed = ClientWhenNotBusy({"private-ca", "refresh"});
    ASSERT_EQ(refreshed.code, 0) << refreshed.err << refreshed.out;
    privateca::CA record;
    ASSERT_TRUE(base::json::DecodeLenient(ca_.RecordJSON(), record));
    auto root = record.Root();
    ASSERT_TRUE(root.has_value());
    fingerprint_ = privateca::Fingerprint(*root);
  }

  // The thumbprints of the machine's root store in the service's namespace.
  std::vector<std::string> RootStore() const {
    auto store = platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, "Root",
                                           platform::CertStore::Access::kRead,
                                           {.root = tmp_.Join("machine/certificate-stores")});
    // The streamed error text is evaluated only on failure, so error() is not called on a store
    // that opened. After a failure the empty list lets the test go on, but the test still counts
    // as failed.
    EXPECT_TRUE(store.has_value()) << store.error().message();
    if (!store) return {};
    auto listed = store->Thumbprints();
    EXPECT_TRUE(listed.has_value()) << listed.error().message();
    return listed ? *listed : std::vector<std::string>{};
  }

  std::string ID() const { return ca_.options().id; }

  corvane::testing::FakePrivateCA ca_{{.now = base::SystemClock().Now()}};
  std::string fingerprint_;
};

// The steps share one store and build on each other: two refusals leave it empty, an install and
// its repeat leave one entry, a removal and its repeat leave none. Stopping the agent comes last
// because the earlier steps need it.
TEST_F(TrustPeerTest, TrustAndUntrustTheOfferedRoot) {
  // Without a terminal and without a reviewed fingerprint nothing is installed.
  const ClientRun unconfirmed = Client({"private-ca", "trust", ID()}, "y\n");
  // The "y" piped to standard input does not count as consent.
  EXPECT_EQ(unconfirmed.code, 1);
  EXPECT_THAT(unconfirmed.err, HasSubstr("root SHA-256:     " + fingerprint_ + "\n"));
  EXPECT_THAT(
      unconfirmed.err,
      HasSubstr("not installed; confirm interactively, or pass --fingerprint " + fingerprint_));
  EXPECT_THAT(RootStore(), ::testing::IsEmpty());

  // A reviewed fingerprint of another root names both.
  std::string other = fingerprint_;
  // Swaps the first digit for another hex digit, so the value keeps its length and form and is
  // refused for naming a different root.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  const ClientRun mismatch = Client({"private-ca", "trust", ID(), "--fingerprint", other});
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_THAT(mismatch.err, HasSubstr(other));
  EXPECT_THAT(mismatch.err, HasSubstr(fingerprint_));
  EXPECT_THAT(RootStore(), ::testing::IsEmpty());

  // Case and surrounding blanks must not matter in a pasted fingerprint.
  const std::string upper = "  " + base::ToUpperASCII(fingerprint_) + " ";
  const ClientRun trusted = Client({"private-ca", "trust", ID(), "--fingerprint", upper});
  ASSERT_EQ(trusted.code, 0) << trusted.err;
  EXPECT_THAT(trusted.out, StartsWith("Root \""));
  EXPECT_THAT(trusted.out, HasSubstr(" installed into LocalMachine\\Root"));
  EXPECT_THAT(RootStore(), ::testing::SizeIs(1));

  // The switch is accepted before and after the ID, and twice. A repeated install succeeds without
  // adding a second entry.
  const ClientRun again = Client({"private-ca", "trust", "--yes", ID(), "--yes"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("is already trusted by this machine"));
  EXPECT_THAT(RootStore(), ::testing::SizeIs(1));

  const ClientRun removed = Client({"private-ca", "untrust", ID()});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_THAT(RootStore(), ::testing::IsEmpty());
  // Removing a root that is not there is a success too, so untrust can be repeated.
  const ClientRun absent = Client({"private-ca", "untrust", ID()});
  EXPECT_EQ(absent.code, 0) << absent.err;
  EXPECT_THAT(absent.out, StartsWith("No trust anchor with SHA-256 ")) << absent.out;

  ASSERT_TRUE(agent_->Terminate());
  // Waits for the process to end, so the next client cannot still reach it.
  ASSERT_TRUE(agent_->Wait());
  const ClientRun stopped = Client({"private-ca", "trust", ID(), "--yes"});
  // This differs from `workflows create`, which exits 3 when the service is unavailable.
  EXPECT_EQ(stopped.code, 1) << "every failure of the trust commands exits 1";
  const ClientRun stopped_json = Client({"private-ca", "trust", ID(), "--yes", "--json"});
  EXPECT_EQ(stopped_json.code, 1);
  // With --json the refusal goes to standard output as an object and standard error stays empty.
  EXPECT_EQ(stopped_json.err, "");
  EXPECT_THAT(stopped_json.out, HasSubstr(R"("ok":false)"));
}

}  // namespace
}  // namespace corvane::cli
