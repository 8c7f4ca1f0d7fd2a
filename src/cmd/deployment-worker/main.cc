// The deployment worker program: reads one request from standard input, answers with its exit
// code and, for some actions, a document on standard output.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/secret_buffer.h"
#include "cmd/deployment-worker/worker_main.h"
#include "platform/process_token.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 2 || std::string_view(argv[1]) != "--deployment-worker") {
    return deployment_worker::kRejected;
  }
  std::string request;
  uint8_t buffer[64 * 1024];
  while (true) {
    auto n = platform::ReadStandardInput(buffer);
    if (!n) return deployment_worker::kRejected;
    if (*n == 0) break;
    request.append(reinterpret_cast<const char*>(buffer), *n);
    if (request.size() > deployment_worker::kMaxRequest) {
      base::CleanseString(request);
      return deployment_worker::kRejected;
    }
  }
  const deployment_worker::Answer answer = deployment_worker::Handle(
      request, platform::Elevated(), base::SystemClock().Now(), platform::CertStoreOptions{});
  base::CleanseString(request);
  if (!answer.output.empty()) {
    (void)platform::WriteStandardOutput(
        {reinterpret_cast<const uint8_t*>(answer.output.data()), answer.output.size()});
  }
  return answer.code;
}
