// Standard input for in-process runs of the client: fixed bytes, never a console.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "platform/console.h"

namespace corvane::cli::testing {

class TextInput final : public platform::StandardInput {
 public:
  explicit TextInput(std::string text = "") : text_(std::move(text)) {}

  base::Result<size_t> Read(std::span<uint8_t> buffer) override {
    read_ = true;
    const size_t n = std::min(buffer.size(), text_.size() - at_);
    std::memcpy(buffer.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }
  bool IsConsole() const override { return false; }
  base::Status ReadHiddenLine(const base::Context&, size_t, base::SecretBuffer&) override {
    read_ = true;
    return base::Fail(base::Error("not a console"));
  }

  // Whether anything was read.
  bool read() const { return read_; }

 private:
  std::string text_;
  size_t at_ = 0;
  bool read_ = false;
};

}  // namespace corvane::cli::testing
