// Helpers for the package's tests: outside programs run as independent readers of what the
// package writes, and keys made at test time.
#pragma once

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "deploy/key_pem.h"
#include "platform/process.h"
#include "testing/pki.h"

namespace corvane::deploy::testing {

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, the environment `env` (plus PATH) and `input` on standard input.
inline ToolRun RunTool(std::string program, std::vector<std::string> args,
                       std::vector<std::string> env = {}, std::string_view input = "") {
  platform::CappedSink out(1 << 22);
  platform::CappedSink err(1 << 20);
  env.push_back("PATH=/usr/bin:/bin");
  auto run = platform::RunProgram(
      base::Context::Background(),
      {.program = std::move(program),
       .args = std::move(args),
       .env = std::move(env),
       .input = {reinterpret_cast<const uint8_t*>(input.data()), input.size()},
       .stdout_sink = &out,
       .stderr_sink = &err});
  ToolRun r;
  if (!run) {
    r.err = run.error().message();
    return r;
  }
  r.code = run->status.exited ? run->status.code : -1;
  r.out = out.data();
  r.err = err.data();
  return r;
}

// The whole content of the file at `path`; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

enum class TestKey { kRSA, kEC, kEd25519 };

// A fresh key of `type`, owned by the caller.
inline PrivateKey MakeKey(TestKey type) {
  switch (type) {
    case TestKey::kRSA:
      return PrivateKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    case TestKey::kEC:
      return PrivateKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    case TestKey::kEd25519:
      return PrivateKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
  return nullptr;
}

// An owning copy of the key of a test certificate.
inline PrivateKey KeyOf(const corvane::testing::Key& key) {
  EVP_PKEY_up_ref(key.get());
  return PrivateKey(key.get());
}

}  // namespace corvane::deploy::testing
