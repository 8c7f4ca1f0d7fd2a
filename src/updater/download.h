// The installer package's download: the HTTP answer's body streamed from the client's thread into
// the store's bounded write, hashed on the way, never held in memory as a whole.
//
// Internal to the update manager. A PackageDownload is used by one thread (the installing one);
// the transfer runs on a thread of its own that the download joins before it is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http_client.h"
#include "safeio/store.h"

namespace corvane::updater {

// A Content-Length value as a number; nothing for a malformed or out-of-range value.
std::optional<int64_t> ParseContentLength(std::string_view text);

struct StagedPackage {
  int64_t bytes = 0;
  std::string sha256;  // lower-case hex
};

// Downloads `url` into the store file `name`: at most `size` bytes are accepted, and the answer
// must be 200 with a Content-Length, when present, equal to `size`. Errors: "release package
// request is invalid", "release package download failed", "release package server returned HTTP
// %d", "release package size is invalid", "release package could not be staged safely" (the store
// then leaves no file).
base::Result<StagedPackage> DownloadPackage(const base::Context& ctx, platform::HttpClient& http,
                                            std::string_view url, int64_t size,
                                            safeio::Store& files, std::string_view name);

}  // namespace corvane::updater
