// The platform the agent is, wherever it reports or checks one. The agent behaves as its Windows
// product on every host, so workflows, reports and release choices see "windows" even on a Linux
// build.
#pragma once

#include <string_view>

namespace corvane::platform {

inline constexpr std::string_view kPlatformName = "windows";

// The processor the agent is built for, in the platform's spelling ("amd64" for x86-64), wherever
// it reports one. Builds exist for x86-64 only.
inline constexpr std::string_view kProcessorName = "amd64";

}  // namespace corvane::platform
