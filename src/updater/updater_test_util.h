// A release world for the update manager's tests: two local TLS servers standing for the asset
// host and the release record host, a release key made at test time, a data directory, a
// simulated clock, and a manager wired to all of them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "platform/http_client.h"
#include "platform/test_support.h"
#include "safeio/store.h"
#include "testing/fake_platform.h"
#include "testing/release_signer.h"
#include "updater/manager.h"

namespace corvane::updater::testing {

// Sign passes this id and trustedKeys lists the public key under it; the two have to agree.
inline constexpr char kKeyID[] = "test-release-key";
inline constexpr char kThumbprint[] = "00112233445566778899aabbccddeeff00112233";
// Without braces, as validateManifest needs it on the identity side; ReleaseSpec adds them for the
// document.
inline constexpr char kUpgradeCode[] = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
inline constexpr char kAssetHost[] = "downloads.corvane.io";

// What a signed release says, beyond its version; tests change single fields.
struct ReleaseSpec {
  std::string version = "1.8.0";
  std::string msi_sha256 = std::string(64, 'a');
  int64_t size = 1000;
  std::string thumbprint = kThumbprint;
  std::string product_code = "{11111111-2222-3333-4444-555555555555}";
  std::string package_code = "{99999999-8888-7777-6666-555555555555}";
  std::string upgrade_code = std::string("{") + kUpgradeCode + "}";
  // With the world's clock at 2026-03-01, this is one day past and the expiry 19 days ahead; the
  // 20-day span stays under the 30-day limit.
  std::string released = "2026-02-28T00:00:00Z";
  std::string expires = "2026-03-20T00:00:00Z";
  std::string requires_text = "Windows Server 2016 or later";
};

// Must stay in step with the path validateAssetURL builds: version and file are joined in as
// given, without escaping.
inline std::string AssetURL(const std::string& version, const std::string& file) {
  return std::string("https://") + kAssetHost + "/downloads/agent/" + version + "/" + file;
}

// The 34 fields of a valid agent release, without the signature.
inline base::json::Object ReleaseFields(const ReleaseSpec& s) {
  using base::json::Value;
  base::json::Object o;
  auto str = [&](const char* k, std::string v) { o.Append(k, Value::String(std::move(v))); };
  // Used for url and windowsMsi, which validateManifest requires to be equal.
  const std::string msi = AssetURL(s.version, "corvane-agent_windows_amd64_" + s.version + ".msi");
  // Differs from the default MSI digest, 64 times "a", so the two can be told apart.
  const std::string hex(64, 'b');
  str("component", "agent");
  str("version", s.version);
  str("url", msi);
  str("sha256", s.msi_sha256);
  o.Append("size", Value::Int(s.size));
  str("os", "windows");
  str("architecture", "amd64");
  str("artifact", "msi");
  o.Append("allow_rollback", Value::Bool(false));
  str("product", "Corvane Agent");
  str("windowsMsi", msi);
  str("windowsMsiSha256", s.msi_sha256);
  str("windowsExe", AssetURL(s.version, "corvane-agent_windows_amd64_" + s.version + ".exe"));
  str("windowsExeSha256", hex);
  str("linuxAmd64", AssetURL(s.version, "corvane-agent_linux_amd64_" + s.version));
  str("linuxAmd64Sha256", hex);
  str("linuxArm64", AssetURL(s.version, "corvane-agent_linux_arm64_" + s.version));
  str("linuxArm64Sha256", hex);
  o.Append("signed", Value::Bool(true));
  str("signerThumbprint", s.thumbprint);
  str("productCode", s.product_code);
  str("packageCode", s.package_code);
  str("upgradeCode", s.upgrade_code);
  // All three version fields, the download paths and the versioned file names follow s.version, so
  // changing that one field gives a consistent release.
  str("productVersion", s.version);
  str("msiVersion", s.version);
  str("released", s.released);
  str("expires", s.expires);
  str("commit", std::string(40, 'c'));
  str("requires", s.requires_text);
  str("installWindows", AssetURL(s.version, "install-windows.ps1"));
  str("installWindowsSha256", hex);
  str("installLinux", AssetURL(s.version, "install-linux.sh"));
  str("installLinuxSha256", hex);
  return o;
}

// Sends requests for the compiled asset host to the local asset server instead (the manager
// builds the real download URLs, and only the connection is routed), and every request to a
// client that trusts its own server's test CA (the two test CAs share a name).
class RoutingClient final : public platform::HttpClient {
 public:
  // Each client is built with one server's root certificate alone, so a request sent through the
  // wrong one would fail its TLS check.
  RoutingClient(const corvane::testing::FakePlatform& asset,
                const corvane::testing::FakePlatform& record)
      : asset_origin_(asset.Origin()),
        asset_(Client(asset.RootPEM())),
        record_(Client(record.RootPEM())) {}
  base::Result<platform::HttpResponse> Do(const base::Context& ctx,
                                          const platform::HttpRequest& request) override {
    // The closing slash makes the match cover the whole host name. substr then leaves the path
    // without its leading slash, which the rewrite puts back: "/downloads/x" on the asset host
    // becomes the asset origin plus "/" plus "downloads/x".
    const std::string prefix = std::string("https://") + kAssetHost + "/";
    if (request.url.starts_with(prefix)) {
      // The request is const, so a copy takes the new URL; its other fields go out unchanged.
      platform::HttpRequest routed = request;
      routed.url = asset_origin_ + "/" + request.url.substr(prefix.size());
      return asset_->Do(ctx, routed);
    }
    // Requests already addressed to the asset server, such as those to assetURL, use its client;
    // everything else goes to the record client.
    return (request.url.starts_with(asset_origin_) ? asset_ : record_)->Do(ctx, request);
  }

 private:
  static std::unique_ptr<platform::HttpClient> Client(const std::string& root) {
    return std::move(*platform::NewHttpClient({.request_timeout = base::kSecond * 300,
                                               .extra_roots_pem = root,
                                               .only_extra_roots = true}));
  }
  std::string asset_origin_;
  std::unique_ptr<platform::HttpClient> asset_;
  std::unique_ptr<platform::HttpClient> record_;
};

// Members are destroyed in reverse order of declaration, so manager_ goes before store_ and
// clock_, to which it was given pointers, and dir_ goes last, after the store opened inside it.
// Keep that order when adding members.
class ReleaseWorld {
 public:
  ReleaseWorld() : clock_(base::Time::Date(2026, 3, 1)) {
    (void)platform::testing::MakeDirectory(dir_.Join("data"));
    auto store = safeio::OpenState(dir_.Join("data"));
    if (store) {
      store_ = std::move(*store);
      (void)store_->OrganizeState();
    }
    // Older than the default 1.8.0 of ReleaseSpec, so that release counts as newer.
    manager_ = Manager::New("1.7.3", store_.get());
    manager_->HTTP = std::make_shared<RoutingClient>(asset_, record_);
    manager_->Now = &clock_;
    // ServeAsset and ServeRecord register their answers under these same two paths; a different
    // path here would miss them.
    manager_->assetURL = asset_.URL(kAssetPath);
    manager_->recordURL = record_.URL(kRecordPath);
    manager_->trustedKeys = release::TrustStore{{kKeyID, key_.PublicKey()}};
    // Matches the defaults of ReleaseSpec and the host in AssetURL, so an unchanged spec passes
    // the identity checks.
    manager_->identity = {kThumbprint, kUpgradeCode, kAssetHost};
    manager_->products = platform::HostInstalledProducts(dir_.Join("products"));
    manager_->systemDirectory = dir_.Join("system");
  }

  std::string Sign(const base::json::Object& fields) const {
    return corvane::testing::SignRelease(key_, kKeyID, fields);
  }
  // Both sources serve `document`.
  void Serve(const std::string& document) {
    // For sources that disagree, call ServeAsset and ServeRecord with different answers instead.
    ServeAsset({.body = document});
    ServeRecord({.body = document});
  }
  void ServeAsset(corvane::testing::FakeAnswer a) { asset_.Answer("GET", std::string(kAssetPath), std::move(a)); }
  void ServeRecord(corvane::testing::FakeAnswer a) { record_.Answer("GET", std::string(kRecordPath), std::move(a)); }

  Manager& manager() { return *manager_; }
  safeio::Store& store() { return *store_; }
  // The manager was given a pointer to this clock, so moving it here moves the manager's time as
  // well.
  base::SimulatedClock& clock() { return clock_; }
  corvane::testing::FakePlatform& asset() { return asset_; }
  corvane::testing::FakePlatform& record() { return record_; }
  const platform::testing::TempDir& dir() const { return dir_; }

 private:
  platform::testing::TempDir dir_;
  base::SimulatedClock clock_;
  corvane::testing::ReleaseKey key_;
  corvane::testing::FakePlatform asset_;
  corvane::testing::FakePlatform record_;
  std::unique_ptr<safeio::Store> store_;
  std::unique_ptr<Manager> manager_;
};

}  // namespace corvane::updater::testing
