// A simulated FortiGate FortiOS REST API on a FakeAppliance: a Bearer token on every request,
// certificate import, cmdb look-up per VDOM, and the administrator and SSL VPN settings, with the
// device state kept so read-backs answer what was imported. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "testing/fake_appliance.h"

namespace corvane::testing {

class FakeFortiGate {
 public:
  explicit FakeFortiGate(FakeApplianceOptions options = {});
  FakeAppliance& appliance() { return appliance_; }

  static constexpr std::string_view kToken = "fgt-api-token-0123";

  // A certificate already on the device: `vdom`/`name` holding `pem`.
  void Install(const std::string& vdom, const std::string& name, const std::string& pem);
  // A setting value: `scope` "global" or "sslvpn:<vdom>".
  void Set(const std::string& scope, const std::string& attribute, const std::string& value);

 private:
  FakeAnswer Serve(const ApplianceRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, std::string> certs_;     // "vdom/name" -> PEM; guarded by mu_
  std::map<std::string, std::string> settings_;  // "scope/attribute" -> value; guarded by mu_
  FakeAppliance appliance_;
};

}  // namespace corvane::testing
