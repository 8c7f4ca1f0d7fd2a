/*
 * Looks for an update by fetching the release manifest from two hosts at once and accepting it
 * only if both copies verify and are equal. Check takes the lock and calls checkLocked, which
 * first settles the lowest acceptable version and then runs fetchManifest on two threads, each
 * handing its result back through a Slot. A fetch collects the answer in an InfoSink, verifies the
 * raw bytes, and only then decodes and validates them. recordAcceptedVersion writes the record
 * that minimumAcceptedVersion reads as a floor in later checks.
 */
#include <condition_variable>
#include <thread>

#include "base/build_settings.h"
#include "base/json/writer.h"
#include "updater/download.h"
#include "updater/manager.h"
#include "updater/version.h"

namespace corvane::updater {
namespace {

namespace json = base::json;

// The accepted-version record.
struct AcceptedVersion {
  std::string component;
  std::string version;
  std::string key_id;
  base::Time accepted_at;

  // The function-local static is built once, on first use, and the language makes that safe when
  // several threads arrive together.
  static const json::Table<AcceptedVersion>& JsonTable() {
    static const json::Table<AcceptedVersion> table{
        json::Field("component", &AcceptedVersion::component),
        json::Field("version", &AcceptedVersion::version),
        json::Field("key_id", &AcceptedVersion::key_id),
        json::Field("accepted_at", &AcceptedVersion::accepted_at),
    };
    return table;
  }
};

constexpr int64_t kMaxAcceptedRecordBytes = 4096;
constexpr size_t kReleaseCollectionLimit = 4096;
// Bounds one whole fetch. It is far below the 300-second timeouts given to the client in New, so
// this limit is the one that normally ends a stalled request.
const base::Duration kFetchLimit = base::kSecond * 30;

// Collects one release information answer: refuses redirects, other statuses and oversized
// answers as soon as their headers arrive, and the body beyond the cap as it arrives.
class InfoSink final : public platform::HttpBodySink {
 public:
  bool Begin(int status, const platform::HttpHeaders& headers) override {
    // Kept even when the answer is refused, since fetchManifest uses it to tell a failure after a
    // 200 from one before it.
    status_ = status;
    if (status >= 300 && status < 400) {
      failure_ = base::Error("release information is unavailable");  // redirects not allowed
      return false;
    }
    if (status != 200) {
      failure_ = base::Errorf("release server returned HTTP {}", status);
      return false;
    }
    const std::string length = headers.Get("Content-Length");
    // A length that does not parse is replaced by the limit plus one, so it is refused as
    // oversized. An absent length passes here and leaves the counting to Write.
    if (!length.empty() && ParseContentLength(length).value_or(kMaxReleaseInfoBytes + 1) >
                               kMaxReleaseInfoBytes) {
      failure_ = base::Error("release information exceeds the size limit");
      return false;
    }
    return true;
  }
  bool Write(std::span<const uint8_t> bytes) override {
    // Checked before appending, so the body never grows past the cap. A body of exactly
    // kMaxReleaseInfoBytes still passes.
    if (body_.size() + bytes.size() > static_cast<size_t>(kMaxReleaseInfoBytes)) {
      failure_ = base::Error("release information could not be read safely");
      return false;
    }
    body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }

  const std::optional<base::Error>& failure() const { return failure_; }
  int status() const { return status_; }
  std::string& body() { return body_; }

 private:
  int status_ = 0;
  // Set only when this sink refuses the answer, which lets fetchManifest report that reason rather
  // than the client's error.
  std::optional<base::Error> failure_;
  std::string body_;
};

// One task's result, delivered through a queue of one slot.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<ReleaseInfo>> value;

  void Put(base::Result<ReleaseInfo> v) {
    std::lock_guard lock(mu);
    value.emplace(std::move(v));
    cv.notify_all();
  }
  // The predicate makes the order of Put and Take irrelevant: a value stored before the wait is
  // seen at once. The value is moved out while the optional stays engaged, so take from each slot
  // once.
  base::Result<ReleaseInfo> Take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return value.has_value(); });
    return std::move(*value);
  }
};

}  // namespace

// The `release` member is not in the table, so the manifest itself stays out of the written JSON.
const json::Table<Result>& Result::JsonTable() {
  static const json::Table<Result> table{
      json::Field("current_version", &Result::current_version),
      json::Optional("latest_version", &Result::latest_version),
      json::Field("update_available", &Result::update_available),
      json::Field("released", &Result::released),
  };
  return table;
}

// The Manager keeps `files` as a plain pointer, so the store has to outlive its use here.
std::unique_ptr<Manager> Manager::New(std::string running_version, safeio::Store* files) {
  auto m = std::make_unique<Manager>();
  m->CurrentVersion = std::move(running_version);
  m->Files = files;
  auto client = platform::NewHttpClient({
      .header_timeout = base::kSecond * 300,
      .request_timeout = base::kSecond * 300,
      .max_connections_per_host = 2,
      .use_environment_proxy = true,
  });
  // If no client could be made, HTTP stays empty and Check answers that update checking is
  // unavailable.
  if (client) m->HTTP = std::move(*client);
  m->Now = &base::SystemClock();
  m->assetURL = "https://" + std::string(build::kReleaseAssetHost) + std::string(kAssetPath);
  m->recordURL = "https://" + std::string(build::kReleaseRecordHost) + std::string(kRecordPath);
  // The callbacks capture the heap object's address, not the local unique_ptr, so they stay valid
  // when the pointer is returned and moved. They must not be used after the Manager is gone.
  Manager* self = m.get();
  m->verify = [self](const base::Context& ctx, std::string_view path, std::string_view running,
                     const ReleaseInfo& info) {
    return self->verifyPackage(ctx, path, running, info);
  };
  m->launch = [self](std::string_view package, std::string_view log) {
    return self->launchInstaller(package, log);
  };
  m->hold = holdPackage;
  m->products = platform::HostInstalledProducts();
  m->systemDirectory = build::kSystemDirectory;
  return m;
}

base::Time Manager::now() const {
  return (Now != nullptr ? *Now : base::SystemClock()).Now();
}

base::Result<Result> Manager::Check(const base::Context& ctx) {
  if (Files == nullptr || !HTTP) return base::Fail("update checking is unavailable");
  // Held for the whole check, network time included, so a second caller waits until the first has
  // finished. checkLocked relies on its caller holding it.
  std::lock_guard lock(mu_);
  return checkLocked(ctx);
}

base::Result<Result> Manager::checkLocked(const base::Context& ctx) {
  // Comes before any request, because the running version serves as the floor and as the base of
  // the comparison below.
  if (!StrictVersion(CurrentVersion)) {
    return base::Fail("running agent version is not eligible for automatic update");
  }
  // Settled once before the threads start, so both sources are judged against the same floor.
  auto minimum = minimumAcceptedVersion();
  if (!minimum) return base::Fail("accepted update version state is unavailable");

  Slot asset_slot;
  Slot record_slot;
  // Both threads borrow locals of this function. There must be no return between here and the
  // joins: destroying a joinable std::thread ends the process.
  std::thread asset([&] { asset_slot.Put(fetchManifest(ctx, assetURL, *minimum)); });
  std::thread record([&] { record_slot.Put(fetchManifest(ctx, recordURL, *minimum)); });
  auto from_asset = asset_slot.Take();
  auto from_record = record_slot.Take();
  asset.join();
  record.join();

  // The asset source is looked at first, so its error is the one shown when both fail. The record
  // source's cause is replaced by a fixed message.
  if (!from_asset) return base::Fail(from_asset.error().Wrap("asset release manifest"));
  if (!from_record) return base::Fail("independent release authorization is unavailable");
  // Each copy has passed verification by itself, yet the two may still be different signed
  // manifests.
  if (!(*from_asset == *from_record)) return base::Fail("independent release sources disagree");
  const ReleaseInfo& info = *from_asset;
  // Each fetch has already validated its copy, but this reads the clock again after waiting for
  // the slower source, so a manifest that expired meanwhile is refused.
  if (auto s = validateManifest(now(), info, identity); !s) return base::Fail(s.error());
  auto newer = IsNewer(info.version, CurrentVersion);
  if (!newer) return base::Fail(newer.error());
  Result result;
  result.current_version = CurrentVersion;
  result.latest_version = info.version;
  result.update_available = *newer;
  if (auto released = base::ParseTime(info.released)) result.released = *released;
  result.release = info;
  return result;
}

base::Result<ReleaseInfo> Manager::fetchManifest(const base::Context& parent,
                                                 std::string_view source,
                                                 std::string_view minimum) {
  auto [ctx, cancel] = base::WithTimeout(parent, kFetchLimit);
  InfoSink sink;
  platform::HttpRequest request{
      .method = "GET",
      .url = std::string(source),
      .headers = {{"Accept", "application/json"}},
      // The sink judges the declared and the actual length; the client's own limit stays out of
      // its way.
      .response_limit = size_t{1} << 30,
      .body_sink = &sink,
  };
  auto answer = HTTP->Do(ctx, request);
  cancel();
  // Tested before the client's answer, because a refusal by the sink has the more exact reason.
  if (sink.failure()) return base::Fail(*sink.failure());
  if (!answer) {
    if (answer.error().Is(platform::kErrHttpInvalidRequest)) {
      return base::Fail("release request is invalid");
    }
    // Status 200 without a sink failure means the headers were accepted and the transfer broke
    // later.
    if (sink.status() == 200) return base::Fail("release information could not be read safely");
    return base::Fail("release information is unavailable");
  }
  const std::string& body = sink.body();
  release::Policy policy{
      .Component = "agent",
      .OS = "windows",
      .Architecture = "amd64",
      .Artifact = "msi",
      .MinimumVersion = std::string(minimum),
      .AllowRollback = AllowRollback,
      .Now = now(),
      .TrustedKeys = trustedKeys,
  };
  // Works on the bytes as received, before any decoding, so the strict decode below only ever sees
  // a body that passed.
  if (auto verified = release::Verify(body, policy); !verified) {
    return base::Fail(verified.error());
  }
  ReleaseInfo info;
  if (!json::strictDecode(body, info, kMaxReleaseInfoBytes, kReleaseCollectionLimit, true)) {
    return base::Fail("release information is invalid");
  }
  if (auto s = validateManifest(now(), info, identity); !s) return base::Fail(s.error());
  return info;
}

base::Result<std::string> Manager::minimumAcceptedVersion() {
  const std::string name =
      AcceptedVersionFile.empty() ? std::string(kAcceptedVersionFile) : AcceptedVersionFile;
  auto data = Files->Read(name, kMaxAcceptedRecordBytes);
  if (!data) {
    if (data.error().Is(safeio::kErrNotExist)) return CurrentVersion;
    // A record that exists but cannot be read must not switch the anti-downgrade floor off.
    return base::Fail(data.error());
  }
  AcceptedVersion record;
  if (auto s = json::strictDecode(*data, record, kMaxAcceptedRecordBytes, kReleaseCollectionLimit,
                                  true);
      !s) {
    return base::Fail(s.error());
  }
  // The record must decode before its component is looked at, so a damaged record fails the check
  // whatever component it names.
  if (record.component != "agent") return CurrentVersion;
  auto order = release::CompareVersions(record.version, CurrentVersion);
  if (!order) return base::Fail(order.error());
  return *order > 0 ? record.version : CurrentVersion;
}

base::Status Manager::recordAcceptedVersion(const ReleaseInfo& info) {
  AcceptedVersion record{info.component, info.version, info.signature.key_id, now()};
  // Uses the same fallback as minimumAcceptedVersion; if the two differed, the floor would be
  // written where no check reads it.
  const std::string name =
      AcceptedVersionFile.empty() ? std::string(kAcceptedVersionFile) : AcceptedVersionFile;
  return Files->Write(name, json::Write(json::ToValue(record)));
}

}  // namespace corvane::updater
