// A simulated PAN-OS XML API on a FakeAppliance: the X-PAN-KEY header, config get and edit by
// XPath, PKCS#12 key pair imports (opened with the passphrase of the request) and certificate
// imports from multipart bodies, and commit jobs whose statuses tests script. Device state is kept
// so read-backs answer what was imported. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_appliance.h"

namespace corvane::testing {

class FakePanOS {
 public:
  explicit FakePanOS(FakeApplianceOptions options = {});
  FakeAppliance& appliance() { return appliance_; }

  static constexpr std::string_view kKey = "LUFRPT1panos-api-key==";

  void Install(const std::string& name, const std::string& pem);
  void SetProfile(const std::string& profile, const std::string& certificate);
  // Answers of the commit status queries, in turn (the last repeats); each an XML <job> element's
  // inside, for example "<status>FIN</status><result>OK</result>". Default: finished and OK.
  void ScriptJob(std::vector<std::string> jobs);
  // Commit answers carry no job ID when set.
  void CommitWithoutJob(bool on);
  // Profile edits answer success but change nothing, as a device that ignores them would.
  void IgnoreProfileEdits(bool on);
  std::vector<ApplianceImport> Imports() const;
  // Decoded form of every request, in order.
  std::vector<std::map<std::string, std::string>> Forms() const;

 private:
  FakeAnswer Serve(const ApplianceRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, std::string> certs_;     // guarded by mu_
  std::map<std::string, std::string> profiles_;  // guarded by mu_
  std::vector<std::string> jobs_ = {"<status>FIN</status><result>OK</result>"};  // guarded by mu_
  size_t next_job_ = 0;                                                          // guarded by mu_
  bool no_job_ = false;                                                          // guarded by mu_
  bool ignore_edits_ = false;                                                    // guarded by mu_
  std::vector<ApplianceImport> imports_;                                             // guarded by mu_
  std::vector<std::map<std::string, std::string>> forms_;                        // guarded by mu_
  FakeAppliance appliance_;
};

}  // namespace corvane::testing
