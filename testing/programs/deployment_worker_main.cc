// The deployment worker program as tests run it: the real request handling on the certificate
// store root written in "<its path>.store-root" (the host's root when there is no such file).
// Tests copy it into a folder of their own and point the agent's worker location at the copy.
#include <fstream>
#include <string>

#include "cmd/deployment-worker/worker_main.h"

int main(int argc, char** argv) {
  corvane::platform::CertStoreOptions stores;
  std::string root;
  if (argc > 0 && std::getline(std::ifstream(std::string(argv[0]) + ".store-root"), root) &&
      !root.empty()) {
    stores.root = root;
  }
  return corvane::deployment_worker::Main(argc, argv, stores);
}
