// `corvane workflows create`: a certificate and its workflow built from a built-in template on
// the client side, merged into the service's current configuration, checked locally and by the
// service, and applied, with the first issuance queued on request.
//
// One run uses these on its one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "config/config.h"
#include "cmd/corvane/pipe.h"
#include "cmd/corvane/streams.h"
#include "privateca/ca.h"
#include "workflow/template.h"

namespace corvane::cli {

struct workflowCreateOptions {
  std::string template_id{};
  std::string certificateID{};
  std::string name{};
  std::string issuer = "acme";
  std::string ca{};
  std::string account{};
  std::string keyType = "ec256";
  std::string file{};
  std::string privateCAProfile{};  // "server" is stored as empty
  std::vector<std::string> domains{};
  std::vector<std::string> ips{};
  std::map<std::string, std::string> set{};
  int64_t validityDays = 0;
  bool noAutoRenew = false;
  bool issue = false;
  bool dryRun = false;
};

struct workflowCreateJob {
  std::string id{};

  static const base::json::Table<workflowCreateJob>& JsonTable();
};

struct workflowCreateResult {
  config::Certificate certificate{};
  config::Workflow workflow{};
  uint64_t revision = 0;
  bool dry_run = false;
  std::optional<workflowCreateJob> job{};
  std::string file{};

  static const base::json::Table<workflowCreateResult>& JsonTable();
};

// The command help, printed unchanged.
extern const std::string_view kWorkflowCreateHelp;

// Splits at ",", trims each piece and drops the empty ones.
std::vector<std::string> splitList(std::string_view text);

base::Result<workflowCreateOptions> parseWorkflowCreate(const std::vector<std::string>& words);

// One Build of the template builder with the command line's request.
base::Result<std::pair<config::Certificate, config::Workflow>> buildWorkflowEntries(
    const base::json::Object& variables, const std::optional<privateca::Summary>& ca,
    const workflowCreateOptions& options, const config::Config& current,
    const workflow::Template& tpl);

// The flow: template, settings, private CA, up to three get-build-validate-apply tries, the
// file and the issuance.
base::Result<workflowCreateResult> runWorkflowCreate(const base::Context& ctx,
                                                     const CallFunction& call,
                                                     const workflowCreateOptions& options);

// Help, parsing, the flow and the printing; the exit code.
int createWorkflowWith(const base::Context& ctx, const std::vector<std::string>& words,
                       const CallFunction& call, bool json, const Streams& io);

}  // namespace corvane::cli
