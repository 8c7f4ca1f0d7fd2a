// A simulated SonicWall SonicOS REST API on a FakeAppliance: Basic authorization with a session
// cookie, the auth override login and logout, PKCS#12 import with the passphrase in the path,
// the HTTPS management setting, pending commits and certificate look-ups, with device state kept
// so read-backs answer what was imported. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_appliance.h"

namespace corvane::testing {

class FakeSonicWall {
 public:
  explicit FakeSonicWall(FakeApplianceOptions options = {});
  FakeAppliance& appliance() { return appliance_; }

  static constexpr std::string_view kUser = "sonicadmin";
  static constexpr std::string_view kPassword = "sw-Secret:pw";
  static constexpr std::string_view kCookie = "SESSID=sw0123456789";

  void Install(const std::string& name, const std::string& pem);
  // Imports still take place, but are answered with `answer` (a refusal, an empty body).
  void SetImportAnswer(FakeAnswer answer);
  // The imported archives, opened with the passphrase from the request path.
  std::vector<ApplianceImport> Imports() const;
  std::string Management() const;  // the HTTPS management certificate
  int Commits() const;

 private:
  FakeAnswer Serve(const ApplianceRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, std::string> certs_;  // guarded by mu_
  std::vector<ApplianceImport> imports_;          // guarded by mu_
  std::string management_;                    // guarded by mu_
  int commits_ = 0;                           // guarded by mu_
  std::optional<FakeAnswer> import_answer_;   // guarded by mu_
  FakeAppliance appliance_;
};

}  // namespace corvane::testing
