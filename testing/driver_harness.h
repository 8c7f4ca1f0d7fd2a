// Runs one appliance driver's Deploy against a fake appliance the way the appliance step does:
// a certificate bundle from a test chain, the credential, a session under the chosen TLS mode, and
// the step's redactor applied to the error.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json/value.h"
#include "remote/certificate.h"
#include "remote/credential.h"
#include "remote/driver.h"
#include "remote/redactor.h"
#include "testing/fake_appliance.h"
#include "testing/pki.h"

namespace corvane::testing {

// A leaf for "www.example.test" with an intermediate and a root, as the issued chain.
struct IssuedBundle {
  explicit IssuedBundle(bool with_chain = true);
  Chain chain;
  remote::Certificate certificate;
};

struct DriverRun {
  remote::Result result;
  base::Status status;
  std::string error;  // the error as the step shows it (scrubbed), or ""
};

struct DriverCall {
  const remote::Driver* driver = nullptr;
  const FakeAppliance* appliance = nullptr;
  const remote::Certificate* certificate = nullptr;
  std::string username{};
  std::string password{};
  std::string token{};
  base::json::Object options{};
  bool pin = false;  // mode "pin" with the appliance's leaf, else "system" trusting its CA
  base::Context ctx = base::Context::Background();
};

// Runs Deploy; the session header map after the run is returned in `after`, when given.
DriverRun Deploy(const DriverCall& call, std::vector<std::string>* session_headers_after = nullptr);

// One line of a driver's option table: the options and the error CheckOptions gives ("" passes).
struct OptionCase {
  std::vector<std::pair<std::string, std::string>> options;
  std::string error;
};
void PrintTo(const OptionCase& c, std::ostream* os);

// An options object from text pairs.
base::json::Object TextOptions(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace corvane::testing
