// The deployment worker's handling of one request, apart from its standard streams so that tests
// run it in process. On this host the machine store is the file-backed certificate store and there
// is no IIS, HTTP.sys or Remote Desktop to inspect or bind.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "platform/cert_store.h"

namespace corvane::deployment_worker {

// Exit codes of the protocol.
inline constexpr int kOK = 0;
inline constexpr int kNotAdministrator = 20;
inline constexpr int kIISUnavailable = 21;
inline constexpr int kReaderGrantFailed = 23;
inline constexpr int kRejected = 24;
inline constexpr int kStoreCheckFailed = 27;

// The most request bytes read from standard input.
inline constexpr size_t kMaxRequest = 16 * 1024 * 1024;

struct Answer {
  int code = kOK;
  std::string output;  // written to standard output
};

// Handles one JSON request. `elevated`: the worker runs with the machine's administrator rights.
Answer Handle(std::string_view request, bool elevated, base::Time now,
              const platform::CertStoreOptions& stores);

// The whole program on the stores of `stores`: checks its one argument "--deployment-worker",
// reads the request from standard input (at most kMaxRequest bytes, wiped after use), writes the
// answer's document to standard output and returns the exit code.
int Main(int argc, char** argv, const platform::CertStoreOptions& stores);

}  // namespace corvane::deployment_worker
