// Fixtures shared by the package's tests: files, certificates and the fake programs that stand in
// for keytool and the decoder child.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_buffer.h"
#include "config/config.h"

namespace corvane::discovery::testutil {

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string Text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline config::FileMonitor Monitor(std::string path) {
  config::FileMonitor m;
  m.id = "m1";
  m.path = std::move(path);
  m.enabled = true;
  return m;
}

inline base::SecretBuffer Password(std::string_view text) { return base::SecretBuffer(text); }

}  // namespace corvane::discovery::testutil
