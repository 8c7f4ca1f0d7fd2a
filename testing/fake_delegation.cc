/*
 * Holds the TXT values of one delegation in a State shared by the HTTP route handlers and the
 * public object. A request passes the credential check, then a scripted failure if one waits for
 * its method, and only then reads or changes the values. Each change, by request or by SetValues,
 * ends in PublishLocked, so the DNS fake follows the stored values.
 */
#include "testing/fake_delegation.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/json/bind.h"

namespace corvane::testing {
namespace {

namespace json = base::json;

struct ValuesBody {
  std::vector<std::string> values;
  std::string subdomain;
  static const json::Table<ValuesBody>& JsonTable() {
    static const json::Table<ValuesBody> table{
        json::Field("values", &ValuesBody::values),
        json::Optional("subdomain", &ValuesBody::subdomain),
    };
    return table;
  }
};

// The detail is pasted into the JSON without escaping, so it must hold no quote or backslash; the
// callers here pass fixed words.
FakeAnswer Status(int status, std::string detail = {}) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = detail.empty() ? "{}" : R"({"detail":")" + detail + R"("})";
  return answer;
}

}  // namespace

struct FakeDelegation::State {
  FakeDelegationOptions options;
  std::string origin;
  mutable std::mutex mu;
  std::vector<std::string> values;       // guarded by mu
  std::string get_body;                  // guarded by mu
  std::map<std::string, int> fail_next;  // guarded by mu

  // Called with mu held.
  void PublishLocked() {
    // Runs with mu held while SetTXT takes the DNS fake's own mutex, so the lock order is always
    // this one first.
    if (options.dns != nullptr && !options.cname_target.empty()) {
      options.dns->SetTXT(options.cname_target, values);
    }
  }

  FakeAnswer Serve(const FakeRequest& request) {
    // Needs no lock, since options do not change after the constructor. A rejected request returns
    // before fail_next is read, so it does not use up a scripted failure.
    if (request.Header("X-Api-Key") != options.credential) return Status(401, "unauthorized");
    std::lock_guard lock(mu);
    if (auto fail = fail_next.find(request.method); fail != fail_next.end()) {
      const int status = fail->second;
      fail_next.erase(fail);
      return Status(status, "scripted failure");
    }
    if (request.method == "GET") {
      if (!get_body.empty()) return FakeAnswer{.body = get_body};
      ValuesBody body{values, options.subdomain};
      // With the target "abc.dns01.example" this gives "abc"; a target without a dot is taken
      // whole, because substr accepts npos as the length.
      if (body.subdomain.empty())
        body.subdomain = options.cname_target.substr(0, options.cname_target.find('.'));
      return FakeAnswer{.body = json::Marshal(body)};
    }
    if (request.method == "PUT") {
      ValuesBody body;
      // Decoding goes into a local body, so a malformed PUT leaves the stored values as they were.
      if (!json::DecodeLenient(request.body, body)) return Status(400, "invalid body");
      values = std::move(body.values);
    } else {
      // Only DELETE gets here, as the constructor registers no methods but GET, PUT and DELETE.
      values.clear();
    }
    PublishLocked();
    return FakeAnswer{.status = 204, .body = ""};
  }
};

FakeDelegation::FakeDelegation(FakePlatform& platform, FakeDelegationOptions options)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->origin = platform.Origin();
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    // The handlers share ownership of the state, so a request that arrives after this object is
    // destroyed still finds it alive.
    platform.Handle(method, Path(),
                    [state = state_](const FakeRequest& request) { return state->Serve(request); });
  }
}

FakeDelegation::~FakeDelegation() = default;

std::string FakeDelegation::APIBase() const { return state_->origin + state_->options.prefix; }

std::string FakeDelegation::Path() const {
  return state_->options.prefix + "/dns-delegations/" + state_->options.id + "/txt";
}

const FakeDelegationOptions& FakeDelegation::options() const { return state_->options; }

std::vector<std::string> FakeDelegation::Values() const {
  std::lock_guard lock(state_->mu);
  return state_->values;
}

void FakeDelegation::SetValues(std::vector<std::string> values) {
  std::lock_guard lock(state_->mu);
  state_->values = std::move(values);
  state_->PublishLocked();
}

void FakeDelegation::SetGETBody(std::string body) {
  std::lock_guard lock(state_->mu);
  state_->get_body = std::move(body);
}

void FakeDelegation::FailNext(std::string method, int status) {
  std::lock_guard lock(state_->mu);
  // One failure is kept per method: a second call before the first is used replaces its status.
  state_->fail_next[std::move(method)] = status;
}

}  // namespace corvane::testing
