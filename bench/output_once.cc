// One delivery of one output through the agent's real deploy path, as one process: the plan holds
// a single output of the given kind and goes through Apply with the chain and key files as the
// agent hands them over after issuance. outputs_bench times this program, start to exit, against
// the openssl or keytool command that writes the same file.
//
//   output_once KIND DIRECTORY CHAIN_PEM KEY_PEM PASSWORD_FILE DOMAIN [KEYTOOL]
//
// Exits 0 when the output was written; otherwise prints the error and exits 1.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "config/deployment.h"
#include "deploy/pipeline.h"

namespace {

std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every output password is the one of the password file.
class FileSecrets final : public corvane::deploy::SecretReader {
 public:
  explicit FileSecrets(std::string password) : password_(std::move(password)) {}
  corvane::base::Result<corvane::base::SecretBuffer> Get(std::string_view) override {
    return corvane::base::SecretBuffer(password_);
  }

 private:
  std::string password_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: output_once KIND DIRECTORY CHAIN_PEM KEY_PEM PASSWORD_FILE DOMAIN "
                 "[KEYTOOL]\n");
    return 2;
  }
  namespace deploy = corvane::deploy;
  corvane::config::Output output;
  output.id = "out";
  output.kind = argv[1];
  output.directory = argv[2];
  output.name = "out";
  if (output.kind == "jks") {
    output.keytool = argc > 7 ? argv[7] : "";
    output.alias = "server";
  }
  corvane::config::Deployment plan;
  plan.id = "bench";
  plan.outputs.push_back(output);
  FileSecrets secrets(ReadWhole(argv[5]));
  auto [result, ok] = deploy::Apply(corvane::base::Context::Background(), plan, "g1",
                                    ReadWhole(argv[3]), ReadWhole(argv[4]), {argv[6]}, secrets);
  if (!ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    return 1;
  }
  return 0;
}
