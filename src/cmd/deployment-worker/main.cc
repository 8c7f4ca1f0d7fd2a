// The deployment worker program: reads one request from standard input, answers with its exit
// code and, for some actions, a document on standard output. It works on the host's stores.
#include "cmd/deployment-worker/worker_main.h"

int main(int argc, char** argv) {
  return corvane::deployment_worker::Main(argc, argv, corvane::platform::CertStoreOptions{});
}
