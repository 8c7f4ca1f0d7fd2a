// The server-detection document the deployment worker prints: the Windows servers of this
// machine whose certificates could be managed. Decoded and checked here before anyone uses it.
// Plain values; pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"

namespace corvane::serverdetect {

inline constexpr size_t kMaxResultBytes = 1048576;
inline constexpr size_t kMaxCandidates = 256;

struct Candidate {
  std::string Service;
  std::string Source;
  std::vector<std::string> ServerNames;
  std::string CertificatePath;
  std::string KeyPath;
  std::string ChainPath;
  std::string Store;
  std::string ThumbprintSHA1;
  std::string Format;
  std::string FingerprintSHA256;
  std::optional<base::Time> NotAfter;
  std::string SuggestedTemplate;
  std::string SuggestedTestCommand;
  std::string SuggestedReloadCommand;
  std::vector<std::string> Notes;

  static const base::json::Table<Candidate>& JsonTable();
};

struct Result {
  int64_t Schema = 0;
  base::Time DetectedAt;
  std::vector<Candidate> Candidates;

  static const base::json::Table<Result>& JsonTable();
};

struct WindowsService {
  std::string_view service;
  std::string_view suggested_template;
};
// The Windows services a candidate may be, with the template each suggests.
inline constexpr std::array<WindowsService, 6> WindowsServices = {{
    {"iis", "iis-standard"},
    {"rdp", "rdp-listener"},
    {"rd-gateway", "rd-gateway"},
    {"directaccess", "directaccess-iphttps"},
    {"rras-sstp", "rras-sstp"},
    {"winrm", "winrm-https"},
}};
// The machine stores a candidate may name, in this order.
inline constexpr std::array<std::string_view, 3> WindowsStores = {
    "localmachine-my", "localmachine-webhosting", "localmachine-remote-desktop"};

// Not empty, at most `limit` bytes, valid UTF-8, without CR, LF and NUL.
bool windowsText(std::string_view text, size_t limit);

// Checks one candidate and normalises it (times in UTC, absent lists empty).
base::Status checkWindowsCandidate(Candidate& candidate);

// The worker's document, decoded and checked.
base::Result<Result> DecodeWindowsResult(std::string_view data);

}  // namespace corvane::serverdetect
