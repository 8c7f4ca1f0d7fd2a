/*
 * Reads a command's secret and a configuration file, each up to a fixed limit. A secret's bytes go
 * into one wiped buffer, where a view is narrowed step by step: mark removed, length checked,
 * blanks trimmed; only then is the result copied out. A configuration is only read here and judged
 * by config::Decode.
 */
#include "cmd/corvane/input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/strings.h"
#include "config/load.h"

namespace corvane::cli {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

base::Error SecretInputFailed() { return base::Error("secret input failed"); }

// Standard input to its end, but at most kSecretReadLimit bytes, into `raw`.
base::Status ReadToEnd(platform::StandardInput& in, base::SecretBuffer& raw) {
  // Sized once, so the bytes never move; what is not used is wiped with the rest.
  raw.Resize(kSecretReadLimit);
  size_t got = 0;
  // The limit is 8192 secret bytes, 3 for the mark and 1 more: 8196. The extra byte lets an
  // overlong secret be seen as such instead of being cut to fit.
  while (got < kSecretReadLimit) {
    auto n = in.Read(raw.span().subspan(got));
    if (!n) return base::Fail(SecretInputFailed());
    if (*n == 0) break;
    got += *n;
  }
  raw.Resize(got);
  return base::Ok();
}

}  // namespace

base::Result<base::SecretBuffer> readSecret(const base::Context& ctx, bool from_stdin,
                                            const Streams& io) {
  // Everything read lands here and is wiped when it goes, whichever way this returns.
  base::SecretBuffer raw;
  if (from_stdin) {
    if (auto read = ReadToEnd(io.in, raw); !read) return base::Fail(read.error());
  } else {
    if (!io.in.IsConsole()) {
      return base::Fail(base::Error("use --stdin when reading a secret from a pipe"));
    }
    io.err << "Secret (hidden): " << std::flush;
    auto read = io.in.ReadHiddenLine(ctx, kSecretReadLimit, raw);
    // The user's Enter is not echoed, so the line is ended here, also when the read failed.
    io.err << '\n' << std::flush;
    if (!read) return base::Fail(SecretInputFailed());
  }
  std::string_view text = raw.view();
  if (text.size() > 2 && text.starts_with(kByteOrderMark))
    text.remove_prefix(kByteOrderMark.size());
  if (text.size() > kMaxSecretBytes) return base::Fail(base::Error("secret input too long"));
  text = base::TrimSpace(text);
  // Outer line ends are already trimmed, so one still found separates two lines.
  if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos) {
    return base::Fail(base::Error("one nonempty secret is required"));
  }
  // The view points into `raw`, which is wiped on return, hence the copy.
  return base::SecretBuffer(text);
}

base::Result<config::Config> readConfig(std::string_view path) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  const std::unique_ptr<std::FILE, Closer> file(std::fopen(std::string(path).c_str(), "rb"));
  if (!file) return base::Fail(base::Error("configuration input unavailable"));
  std::string data(kConfigReadLimit, '\0');
  const size_t got = std::fread(data.data(), 1, data.size(), file.get());
  if (std::ferror(file.get()) != 0) {
    return base::Fail(base::Errorf("read {}: {}", path, std::strerror(errno)));
  }
  data.resize(got);
  return config::Decode(data);
}

}  // namespace corvane::cli
