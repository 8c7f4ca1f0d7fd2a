// A simulated F5 BIG-IP iControl REST API on a FakeAppliance: login tokens, file-transfer
// uploads, crypto installs, certificate look-ups, client SSL profiles, unix-rm and token deletion,
// with the device state (uploads, objects, profiles) kept so read-backs answer what was installed.
// Faults per request go through appliance().Fault. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testing/fake_appliance.h"

namespace corvane::testing {

class FakeF5 {
 public:
  explicit FakeF5(FakeApplianceOptions options = {});
  FakeAppliance& appliance() { return appliance_; }

  static constexpr std::string_view kUser = "admin";
  static constexpr std::string_view kPassword = "f5-Secret-pw";
  static constexpr std::string_view kToken = "F5TOKEN0123456789";

  // Installs a certificate object (full path "/P/name.crt") holding `pem`, as a former deployment.
  void Install(const std::string& full_path, const std::string& pem);
  // Makes a profile ("/P/profile") use `cert`.
  void SetProfile(const std::string& profile, const std::string& cert);
  std::map<std::string, std::string> Uploads() const;  // file name -> content
  std::map<std::string, std::string> Objects() const;  // full path -> content

 private:
  FakeAnswer Serve(const ApplianceRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, std::string> uploads_;   // guarded by mu_
  std::map<std::string, std::string> objects_;   // guarded by mu_
  std::map<std::string, std::string> profiles_;  // guarded by mu_
  FakeAppliance appliance_;
};

}  // namespace corvane::testing
