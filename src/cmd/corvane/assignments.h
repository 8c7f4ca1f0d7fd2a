// `corvane assignments list|show|approve|reject|remove|refresh|policy`: the local administrator's
// view of the workflows the dashboard proposes to this agent, the decisions on them, and the
// local automatic-application policy, which is changed through the configuration. The service
// keeps the records and decides; the client sends the pipe commands, asks for confirmation on an
// interactive terminal and prints the answers, decoded leniently into its own records, so that
// --json prints exactly their members in their declared order.
//
// One run uses these on its one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/json/value.h"
#include "base/time.h"
#include "cmd/corvane/pipe.h"
#include "cmd/corvane/streams.h"

namespace corvane::cli {

struct assignmentPolicy {
  bool auto_apply = false;
  std::string organization_id{};
  std::string api_base{};

  static const base::json::Table<assignmentPolicy>& JsonTable();
};

struct assignmentTemplate {
  std::string id{};
  std::string version{};

  static const base::json::Table<assignmentTemplate>& JsonTable();
};

struct assignmentCertificate {
  std::string id{};
  std::string name{};
  std::vector<std::string> domains{};
  std::string key_type{};
  std::optional<bool> auto_renew{};
  int64_t validity_days = 0;
  std::vector<std::string> ip_addresses{};

  static const base::json::Table<assignmentCertificate>& JsonTable();
};

struct assignmentIssuer {
  std::string kind{};
  std::string ca_id{};
  std::string account_id{};

  static const base::json::Table<assignmentIssuer>& JsonTable();
};

struct assignmentDelegation {
  std::string domain{};
  std::string id{};
  std::string cname_target{};

  static const base::json::Table<assignmentDelegation>& JsonTable();
};

struct assignmentProposal {
  std::string id{};
  int64_t revision = 0;
  std::string organization_id{};
  assignmentTemplate template_{};  // key "template"
  base::json::Object variables{};
  assignmentCertificate certificate{};
  assignmentIssuer issuer{};
  std::vector<assignmentDelegation> dns_delegations{};
  bool issue_now = false;
  std::string note{};
  base::Time created_at{};
  std::string created_by{};
  base::Time expires_at{};

  static const base::json::Table<assignmentProposal>& JsonTable();
};

struct assignmentRecord {
  assignmentProposal assignment{};
  std::string state{};
  base::Time received_at{};
  base::Time decided_at{};
  std::string decided_by{};
  std::string caller{};
  std::string reason{};
  std::string certificate_id{};
  std::string workflow_id{};
  std::string job_id{};
  std::string thumbprint{};
  uint64_t config_revision = 0;
  base::Time completed_at{};
  std::vector<std::string> kept_dns_delegations{};

  static const base::json::Table<assignmentRecord>& JsonTable();
};

struct assignmentsStatus {
  std::string status{};
  bool supported = false;
  std::string detail{};
  std::string organization_id{};
  std::optional<assignmentPolicy> policy{};
  base::Time checked_at{};
  base::Time next_poll{};
  int64_t live = 0;
  int64_t awaiting_approval = 0;
  int64_t pending_reports = 0;
  std::vector<assignmentRecord> assignments{};

  static const base::json::Table<assignmentsStatus>& JsonTable();
};

// The answer of assignments.refresh.
struct assignmentsRefresh {
  assignmentsStatus assignments{};
  int64_t retry_after_seconds = 0;

  static const base::json::Table<assignmentsRefresh>& JsonTable();
};

// The command help, printed unchanged.
extern const std::string_view kAssignmentsHelp;

// Asks the prompt and answers yes or no.
using ConfirmFunction = std::function<bool(std::string_view prompt)>;

// "—" for the zero time; otherwise "YYYY-MM-DD hh:mm:ss" on the host's local clock (UTC when
// the host's zone cannot be told).
std::string formatWhen(base::Time t);

void printAssignmentsStatus(std::ostream& out, const assignmentsStatus& status);
void printAssignmentRecord(std::ostream& out, const assignmentRecord& record);

// Turns automatic application on or off through config.get and config.apply, tried at most three
// times while the service answers "conflict"; the policy the applied configuration holds.
base::Result<assignmentPolicy> setAssignmentPolicy(const base::Context& ctx,
                                                   const CallFunction& call, bool enable);

// The sub-commands over `call`; `interactive` tells whether `confirm` can ask anyone.
int runAssignmentsWith(const base::Context& ctx, const std::vector<std::string>& words,
                       const CallFunction& call, bool interactive, const ConfirmFunction& confirm,
                       bool json, const Streams& io);

}  // namespace corvane::cli
