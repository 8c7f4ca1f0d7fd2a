// A simulated NetScaler ADC NITRO API on a FakeAppliance: login with a session ID sent back as a
// cookie, system file upload and look-up in base64, certificate-key pairs (add, update, look-up),
// configuration save and logout, with device state kept so read-backs answer what was uploaded.
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "testing/fake_appliance.h"

namespace corvane::testing {

class FakeNetScaler {
 public:
  explicit FakeNetScaler(FakeApplianceOptions options = {});
  FakeAppliance& appliance() { return appliance_; }

  static constexpr std::string_view kUser = "nsroot";
  static constexpr std::string_view kPassword = "ns-Secret-pw";
  static constexpr std::string_view kSession = "##4F2A0B9C8D7E6F5A4B3C2D1E0F";

  // A file already in /nsconfig/ssl/, and a pair already pointing at `cert`.
  void PutFile(const std::string& name, const std::string& content);
  void PutPair(const std::string& certkey, const std::string& cert, const std::string& key);
  // The pair's record as last sent: the JSON object of its add or update.
  std::string PairBody(const std::string& certkey) const;

 private:
  FakeAnswer Serve(const ApplianceRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;  // name -> content; guarded by mu_
  std::map<std::string, std::pair<std::string, std::string>> pairs_;  // guarded by mu_
  std::map<std::string, std::string> pair_bodies_;                    // guarded by mu_
  FakeAppliance appliance_;
};

}  // namespace corvane::testing
