/*
 * Turns the words of an assignments command into calls to the agent service and prints the answers
 * as text or JSON. runAssignmentsWith picks the handler, which settles its options before the
 * first call, fills a record type from the answer and maps the outcome to an exit code. No state
 * is kept here between commands: what a handler prints comes from the answer it just received.
 * Approval is tied to a revision number, and a policy change rewrites the whole configuration, so
 * both have to cope with data that changes between two calls. In the text form, strings from an
 * answer go through reviewed before they are printed.
 */
#include "cmd/corvane/assignments.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "cmd/corvane/entry.h"
#include "cmd/corvane/options.h"
#include "cmd/corvane/render.h"
#include "config/config.h"
#include "config/identifiers.h"
#include "config/time_zone.h"

namespace corvane::cli {

namespace json = base::json;

// The table is a function-local static: it is built on the first call, and the returned reference
// stays valid until the program ends. The other JsonTable methods below work the same way.
const json::Table<assignmentPolicy>& assignmentPolicy::JsonTable() {
  static const json::Table<assignmentPolicy> table{
      json::Field("auto_apply", &assignmentPolicy::auto_apply),
      json::Optional("organization_id", &assignmentPolicy::organization_id),
      json::Optional("api_base", &assignmentPolicy::api_base),
  };
  return table;
}

const json::Table<assignmentTemplate>& assignmentTemplate::JsonTable() {
  static const json::Table<assignmentTemplate> table{
      json::Field("id", &assignmentTemplate::id),
      json::Field("version", &assignmentTemplate::version),
  };
  return table;
}

const json::Table<assignmentCertificate>& assignmentCertificate::JsonTable() {
  static const json::Table<assignmentCertificate> table{
      json::Field("id", &assignmentCertificate::id),
      json::Field("name", &assignmentCertificate::name),
      json::Field("domains", &assignmentCertificate::domains),
      json::Field("key_type", &assignmentCertificate::key_type),
      json::Field("auto_renew", &assignmentCertificate::auto_renew),
      json::Field("validity_days", &assignmentCertificate::validity_days),
      json::Field("ip_addresses", &assignmentCertificate::ip_addresses),
  };
  return table;
}

const json::Table<assignmentIssuer>& assignmentIssuer::JsonTable() {
  static const json::Table<assignmentIssuer> table{
      json::Field("kind", &assignmentIssuer::kind),
      json::Field("ca_id", &assignmentIssuer::ca_id),
      json::Field("account_id", &assignmentIssuer::account_id),
  };
  return table;
}

const json::Table<assignmentDelegation>& assignmentDelegation::JsonTable() {
  static const json::Table<assignmentDelegation> table{
      json::Field("domain", &assignmentDelegation::domain),
      json::Field("id", &assignmentDelegation::id),
      json::Field("cname_target", &assignmentDelegation::cname_target),
  };
  return table;
}

const json::Table<assignmentProposal>& assignmentProposal::JsonTable() {
  // The member is template_ because template is a C++ keyword; the JSON name has no underscore.
  static const json::Table<assignmentProposal> table{
      json::Field("id", &assignmentProposal::id),
      json::Field("revision", &assignmentProposal::revision),
      json::Field("organization_id", &assignmentProposal::organization_id),
      json::Field("template", &assignmentProposal::template_),
      json::Field("variables", &assignmentProposal::variables),
      json::Field("certificate", &assignmentProposal::certificate),
      json::Field("issuer", &assignmentProposal::issuer),
      json::Optional("dns_delegations", &assignmentProposal::dns_delegations),
      json::Field("issue_now", &assignmentProposal::issue_now),
      json::Field("note", &assignmentProposal::note),
      json::Field("created_at", &assignmentProposal::created_at),
      json::Field("created_by", &assignmentProposal::created_by),
      json::Field("expires_at", &assignmentProposal::expires_at),
  };
  return table;
}

const json::Table<assignmentRecord>& assignmentRecord::JsonTable() {
  // kept_dns_delegations holds domain names, which printAssignmentRecord looks up against the
  // domains of the proposal's own delegations.
  static const json::Table<assignmentRecord> table{
      json::Field("assignment", &assignmentRecord::assignment),
      json::Field("state", &assignmentRecord::state),
      json::Field("received_at", &assignmentRecord::received_at),
      json::Optional("decided_at", &assignmentRecord::decided_at),
      json::Optional("decided_by", &assignmentRecord::decided_by),
      json::Optional("caller", &assignmentRecord::caller),
      json::Optional("reason", &assignmentRecord::reason),
      json::Optional("certificate_id", &assignmentRecord::certificate_id),
      json::Optional("workflow_id", &assignmentRecord::workflow_id),
      json::Optional("job_id", &assignmentRecord::job_id),
      json::Optional("thumbprint", &assignmentRecord::thumbprint),
      json::Optional("config_revision", &assignmentRecord::config_revision),
      json::Optional("completed_at", &assignmentRecord::completed_at),
      json::Optional("kept_dns_delegations", &assignmentRecord::kept_dns_delegations),
  };
  return table;
}

const json::Table<assignmentsStatus>& assignmentsStatus::JsonTable() {
  // The policy may be absent, and policyLine then reports auto-apply as off. awaiting_approval is
  // a count of its own, which the text form prints without counting the rows.
  static const json::Table<assignmentsStatus> table{
      json::Field("status", &assignmentsStatus::status),
      json::Field("supported", &assignmentsStatus::supported),
      json::Optional("detail", &assignmentsStatus::detail),
      json::Optional("organization_id", &assignmentsStatus::organization_id),
      json::Optional("policy", &assignmentsStatus::policy),
      json::Optional("checked_at", &assignmentsStatus::checked_at),
      json::Optional("next_poll", &assignmentsStatus::next_poll),
      json::Field("live", &assignmentsStatus::live),
      json::Field("awaiting_approval", &assignmentsStatus::awaiting_approval),
      json::Field("pending_reports", &assignmentsStatus::pending_reports),
      json::Field("assignments", &assignmentsStatus::assignments),
  };
  return table;
}

const json::Table<assignmentsRefresh>& assignmentsRefresh::JsonTable() {
  // The answer nests a whole status, so the text form of a refresh is the same list that
  // "assignments list" prints.
  static const json::Table<assignmentsRefresh> table{
      json::Field("assignments", &assignmentsRefresh::assignments),
      json::Field("retry_after_seconds", &assignmentsRefresh::retry_after_seconds),
  };
  return table;
}

const std::string_view kAssignmentsHelp =
    R"(assignments manage certificate workflows assigned to this agent in the
Corvane dashboard. The platform proposes; this agent decides: nothing is
applied until a local administrator approves it here (or the local auto-apply
policy is on). approve, reject, remove and policy need an elevated prompt or sudo.

Usage: corvane assignments list [--all] [--json]
                           show ID [--json]
                           approve ID [--revision N] [--json]
                           reject ID [--reason TEXT] [--json]
                           remove ID [--json]
                           refresh [--json]
                           policy [--auto-apply on|off] [--json]

  list     Lists the assignments awaiting approval, applying, applied or failed;
           --all adds the rejected, superseded, cancelled, expired and removed ones.
  show     Shows every detail of one assignment, including the template variables,
           the revision and the exact approve command.
  approve  Creates the certificate and workflow exactly as "workflows create" would
           and queues issuance when the assignment asks for it. --revision N
           approves only the reviewed revision; without it an interactive terminal
           shows the assignment and asks, while scripts, remote management tools
           and --json must pass --revision.
  reject   Declines the assignment; the dashboard shows the reason.
  remove   Takes a failed or applied assignment off the list; a certificate it
           created stays configured until its renewal is deleted in the Corvane
           Agent app or the terminal interface.
  refresh  Asks the platform for assignments now.
  policy   Shows or sets automatic application for this agent's organization. It
           is settable only here, never from the dashboard; off restores local
           approval.
)";

namespace {

// Bounds the rounds of reading and applying the configuration in setAssignmentPolicy when other
// writers keep getting in between.
constexpr int kPolicyTries = 3;

// A text of a proposal or of the service as the administrator reads it to decide on a proposal:
// controls shown as escapes (base::Visible, no line breaks, so each text stays on its own line),
// and the direction overrides and isolates too, so no text reorders the line it stands on.
std::string reviewed(std::string_view text) { return base::Visible(text, {.direction = true}); }

// An absent policy and one with auto_apply false give the same line. When it is on, the line names
// both the organization and the platform address, because the policy is stored with the two of
// them.
std::string policyLine(const std::optional<assignmentPolicy>& policy) {
  if (policy && policy->auto_apply) {
    return "Auto-apply is ON: assignments from organization " + reviewed(policy->organization_id) +
           " at " + reviewed(policy->api_base) +
           " are applied without local approval. Turn it off with: corvane assignments policy "
           "--auto-apply off";
  }
  return "Auto-apply is off: every dashboard assignment waits for a local administrator's "
         "approval.";
}

// The default text form of a template variable's value: a text bare, anything else as JSON.
// The JSON escapes every control, but a text inside it may still reorder the line.
std::string valueText(const json::Value& value) {
  // The bare form drops the quotes, so the text "5" and the number 5 both print as 5; --json keeps
  // them apart.
  if (value.is_string()) return reviewed(value.text());
  return reviewed(marshalPrinted(value));
}

// A list of the proposal's texts joined by `separator`, each shown as reviewed shows it.
std::string visibleJoin(const std::vector<std::string>& items, std::string_view separator) {
  // Joins first and escapes the whole afterwards: a line break inside an item becomes an escape,
  // while a printable separator passes unchanged. The items a and b with ", " give "a, b".
  return reviewed(fmt::format("{}", fmt::join(items, separator)));
}

// Shared by every sub-command after a failed call.
int reportError(const base::Error& error, bool json_output, const Streams& io) {
  // With --json the failure goes to standard output, where a script expects the answer, as an
  // object whose "ok" is false. In the text form it goes to standard error and leaves standard
  // output empty of it.
  if (json_output) {
    json::Object failure;
    failure.Set("message", json::Value::String(error.message()));
    failure.Set("ok", json::Value::Bool(false));
    io.out << marshalPrinted(json::Value::MakeObject(std::move(failure))) << '\n';
  } else {
    io.err << base::Visible(error.message()) << '\n';
  }
  // An unreachable service has an exit code of its own, so a script can tell it from a request
  // that the service refused.
  return error.Is(kErrServiceUnavailable) ? kExitUnavailable : kExitFailed;
}

// Works for any type that marshalPrinted accepts, so the list, a refresh answer and a single
// record share one output form: the JSON followed by a line break.
template <class R>
void writeRecord(std::ostream& out, const R& record) {
  out << marshalPrinted(record) << '\n';
}

// False gives {"all":false}. The policy code sends that as well, since it needs just the policy
// and the organization from the answer and no closed assignments.
base::SecretBuffer listPayload(bool all) {
  json::Object payload;
  payload.Set("all", json::Value::Bool(all));
  return base::SecretBuffer(json::Marshal(json::Value::MakeObject(std::move(payload))));
}

int runList(const base::Context& ctx, const std::vector<std::string>& words,
            const CallFunction& call, bool json_output, const Streams& io) {
  OptionParser parser("assignments list");
  parser.Switch("all");
  auto positional = parser.Parse(words);
  // The test for a failed parse has to come first, because `positional` holds no list to look into
  // then. A stray word is refused as well, before the service is asked.
  if (!positional || !positional->empty()) {
    io.err << kAssignmentsHelp;
    return kExitUsage;
  }
  assignmentsStatus status;
  if (auto s = callService(ctx, call, "assignments.list", listPayload(parser.on("all")), status);
      !s) {
    return reportError(s.error(), json_output, io);
  }
  if (json_output) {
    writeRecord(io.out, status);
  } else {
    printAssignmentsStatus(io.out, status);
  }
  return kExitOK;
}

int runRefresh(const base::Context& ctx, const CallFunction& call, bool json_output,
               const Streams& io) {
  assignmentsRefresh answer;
  // The request carries no payload. The answer holds both the list and the waiting time, so no
  // second call is needed to print the assignments.
  if (auto s = callService(ctx, call, "assignments.refresh", base::SecretBuffer(), answer); !s) {
    return reportError(s.error(), json_output, io);
  }
  if (json_output) {
    writeRecord(io.out, answer);
    return kExitOK;
  }
  // A positive number means that the platform was not asked this time and the list is the cached
  // one. With 45 the notice ends in "retry in 45 s"; with 0 there is no notice and the list stands
  // alone.
  if (answer.retry_after_seconds > 0) {
    io.out << fmt::format(
        "The platform was asked recently; showing the cached list (retry in {} s).\n",
        answer.retry_after_seconds);
  }
  printAssignmentsStatus(io.out, answer.assignments);
  return kExitOK;
}

// One command both shows and sets: with a value for --auto-apply it changes the policy through
// setAssignmentPolicy, without one it reads the policy from the list answer and changes nothing.
int runPolicy(const base::Context& ctx, const std::vector<std::string>& words,
              const CallFunction& call, bool json_output, const Streams& io) {
  OptionParser parser("assignments policy");
  parser.Value("auto-apply");
  auto positional = parser.Parse(words);
  if (!positional || !positional->empty()) {
    io.err << kAssignmentsHelp;
    return kExitUsage;
  }
  // Lower-cased first, so ON and On are taken like on. An empty value counts as no value and leads
  // to the display branch below.
  const std::string value = base::ToLowerASCII(parser.value("auto-apply"));
  if (!value.empty()) {
    // Starts as false, so off, no and false pass both tests below without an assignment. Any other
    // word is refused before a call is made, since a guess could switch local approval off.
    bool enable = false;
    if (value == "on" || value == "yes" || value == "true") {
      enable = true;
    } else if (value != "off" && value != "no" && value != "false") {
      io.err << "--auto-apply takes on or off\n";
      return kExitUsage;
    }
    base::Result<assignmentPolicy> policy = setAssignmentPolicy(ctx, call, enable);
    if (!policy) return reportError(policy.error(), json_output, io);
    // The policy printed is the one read back from the applied configuration, not the wish on the
    // command line.
    if (json_output) {
      json::Object out;
      out.Set("policy", json::ToValue(*policy));
      io.out << marshalPrinted(json::Value::MakeObject(std::move(out))) << '\n';
    } else {
      io.out << policyLine(*policy) << '\n';
    }
    return kExitOK;
  }
  assignmentsStatus status;
  if (auto s = callService(ctx, call, "assignments.list", listPayload(false), status); !s) {
    return reportError(s.error(), json_output, io);
  }
  if (json_output) {
    json::Object out;
    out.Set("organization_id", json::Value::String(status.organization_id));
    // A missing policy is written as an explicit null, so the key is present in either case and a
    // script need not test for it.
    out.Set("policy", status.policy ? json::ToValue(*status.policy) : json::Value::Null());
    io.out << marshalPrinted(json::Value::MakeObject(std::move(out))) << '\n';
    return kExitOK;
  }
  std::string line = policyLine(status.policy);
  // The organization is added just when auto-apply is not on, because the ON line already names
  // one. It tells the administrator which organization turning the policy on would cover.
  if (!(status.policy && status.policy->auto_apply) && !status.organization_id.empty()) {
    line += " This agent's organization is " + reviewed(status.organization_id) + ".";
  }
  io.out << line << '\n';
  return kExitOK;
}

// show, approve, reject and remove.
int runOne(const base::Context& ctx, const std::string& sub, const std::vector<std::string>& words,
           const CallFunction& call, bool interactive, const ConfirmFunction& confirm,
           bool json_output, const Streams& io) {
  // Works in three steps: settle the ID and options, build the payload and command name, then make
  // the call and print the returned record. `sub` must be one of the four names. The payload step
  // takes any other word as approve and the printing step takes it as show, so a new sub-command
  // needs a branch in both places.
  OptionParser parser("assignments " + sub);
  if (sub == "reject") parser.Value("reason");
  if (sub == "approve") parser.Number("revision");

  std::string id;
  std::vector<std::string> options = words;
  // The ID may stand before or after the options. In "ID --revision 3" it is the first word and is
  // taken off before parsing; in "--revision 3 ID" it is the one positional word that the parser
  // leaves.
  const bool leading_id = !words.empty() && !words[0].starts_with("-");
  if (leading_id) {
    id = words[0];
    options.erase(options.begin());
  }
  auto positional = parser.Parse(options);
  if (!positional) {
    io.err << base::Visible(positional.error().message()) << '\n' << kAssignmentsHelp;
    return kExitUsage;
  }
  // After a leading ID any further positional word is an error, as are two of them without one.
  // When there is no ID at all, `id` stays empty and the UUID check below refuses it.
  if (!leading_id && positional->size() == 1) {
    id = positional->front();
  } else if (!positional->empty()) {
    io.err << kAssignmentsHelp;
    return kExitUsage;
  }
  // This has to come before the messages below, which print `id` without escaping it: a UUID has
  // no control characters that could disturb the terminal.
  if (!config::ValidUUID(id)) {
    io.err << "assignments " << sub
           << " requires the assignment ID (a UUID shown by: corvane assignments list)\n";
    return kExitUsage;
  }
  // One spelling is used from here on, in the payload and in the commands suggested to the user.
  id = base::ToLowerASCII(id);

  json::Object payload;
  payload.Set("id", json::Value::String(id));
  std::string command;
  if (sub == "show") {
    command = "assignments.get";
  } else if (sub == "remove") {
    command = "assignments.dismiss";
  } else if (sub == "reject") {
    command = "assignments.reject";
    // The reason is optional. The message after the call shows the reason found in the returned
    // record, so the user sees what was recorded.
    payload.Set("reason", json::Value::String(parser.value("reason")));
  } else {
    command = "assignments.approve";
    // -1 marks a missing --revision. Zero and numbers such as -2 are refused here, since revisions
    // start at 1, and the service is not asked.
    int64_t revision = parser.number("revision").value_or(-1);
    if (revision < 1 && revision != -1) {
      io.err << "--revision takes the assignment revision shown by: corvane assignments show " << id
             << '\n';
      return kExitUsage;
    }
    if (revision == -1) {
      // Nobody can have seen the proposal in this call, so approval without a number is refused.
      // --json is refused even on a terminal, because the review and the question would mix with
      // the JSON on standard output.
      if (json_output || !interactive) {
        io.err << "assignments approve needs --revision N when it cannot ask for confirmation (no "
                  "terminal, or --json): review the proposal with: corvane assignments show "
               << id << ", then run the approve command it prints\n";
        return kExitUsage;
      }
      json::Object get;
      get.Set("id", json::Value::String(id));
      assignmentRecord shown;
      // Fetches the proposal for the review. A failure here ends the command before the approval
      // request is sent.
      if (auto s =
              callService(ctx, call, "assignments.get",
                          base::SecretBuffer(json::Marshal(json::Value::MakeObject(get))), shown);
          !s) {
        return reportError(s.error(), json_output, io);
      }
      printAssignmentRecord(io.out, shown);
      // The question comes after the full record has been printed. A refusal sends nothing and
      // returns kExitFailed, so a calling script does not take it for an approval.
      if (!confirm(fmt::format("Approve revision {} of this assignment and apply it now? [y/N] ",
                               shown.assignment.revision))) {
        io.out << "Not approved; nothing changed.\n";
        return kExitFailed;
      }
      // The number comes from the record just shown, not from a second look. If revision 4 was on
      // the screen and revision 5 arrives while the user thinks, the request still names 4.
      revision = shown.assignment.revision;
    }
    payload.Set("revision", json::Value::Int(revision));
  }

  // All four commands answer with the assignment's record, so one call site serves them and the
  // text below can use the state after the change.
  assignmentRecord record;
  if (auto s =
          callService(ctx, call, command,
                      base::SecretBuffer(json::Marshal(json::Value::MakeObject(payload))), record);
      !s) {
    return reportError(s.error(), json_output, io);
  }
  // This exit code speaks for the call alone; how the assignment fared stands in the record's
  // state.
  if (json_output) {
    writeRecord(io.out, record);
    return kExitOK;
  }
  if (sub == "reject") {
    io.out << fmt::format("Rejected dashboard assignment {}; the dashboard will show: {}\n",
                          reviewed(record.assignment.id), reviewed(record.reason));
  } else if (sub == "remove") {
    io.out << fmt::format(
        "Removed dashboard assignment {} from the list; list --all still shows it.\n",
        reviewed(record.assignment.id));
    // A revision other than 0 means that the assignment had reached the configuration. Taking it
    // off the list leaves that certificate in place, so the user is told; with 0 there is nothing
    // to mention.
    if (record.config_revision != 0) {
      io.out << fmt::format(
          "Certificate {} and its workflow stay configured until you delete the renewal.\n",
          reviewed(record.certificate_id));
    }
  } else if (sub == "approve") {
    io.out << fmt::format(
        "Approved dashboard assignment {}: certificate {} and workflow {} added at configuration "
        "revision {}.\n",
        reviewed(record.assignment.id), reviewed(record.certificate_id),
        reviewed(record.workflow_id), record.config_revision);
    // A job ID means that issuance has been queued. Without one, an applied assignment waits for
    // the renewal schedule, and in any other state neither hint is printed.
    if (!record.job_id.empty()) {
      const std::string job = reviewed(record.job_id);
      io.out << fmt::format(
          "Issuance queued as job {}; follow it with: corvane jobs get {} --json\n", job, job);
    } else if (record.state == "applied") {
      io.out << "Issuance follows the renewal schedule; start it now with: corvane certificates "
                "issue "
             << reviewed(record.certificate_id) << '\n';
    }
    // The service accepted the approval but could not carry it through. The call itself succeeded,
    // so the state has to be tested here to give a failing exit code.
    if (record.state == "failed") {
      io.out << "The assignment failed: " << reviewed(record.reason) << '\n';
      return kExitFailed;
    }
  } else {
    printAssignmentRecord(io.out, record);
    // Offered just while a decision is open. The printed command carries the revision shown above
    // it, so copying it approves what was read: revision 3 gives "--revision 3".
    if (record.state == "awaiting_approval") {
      io.out << fmt::format(
          "Approve exactly this revision with: corvane assignments approve {} "
          "--revision {}\n",
          reviewed(record.assignment.id), record.assignment.revision);
    }
  }
  return kExitOK;
}

}  // namespace

// Writes the time to the second in the host's zone, or in UTC when the host's zone is not known.
// The text does not say which of the two it is.
std::string formatWhen(base::Time t) {
  // A time that was never set shows as a dash instead of a date that looks real.
  if (t.IsZero()) return "\u2014";
  const config::TimeZone* zone = config::TimeZone::Host();
  // Shifts the instant by the zone's offset so that its UTC fields read as local wall time:
  // 12:00:00 UTC in a zone two hours ahead becomes 14:00:00. The shifted value is fit for display
  // and must not be compared with real instants.
  const base::Time local =
      zone == nullptr ? t : base::Time::Unix(zone->LocalSeconds(t), t.Nanosecond());
  const base::Time::Civil c = local.UTC();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// Prints the state of the last check, the policy, and then the table with a hint. The policy line
// appears whatever the state is, so a failed check does not hide that auto-apply is on.
void printAssignmentsStatus(std::ostream& out, const assignmentsStatus& status) {
  if (status.status == "available") {
    out << fmt::format(
        "Dashboard assignments: available (organization {}; last check {}; next check {})\n",
        reviewed(status.organization_id), formatWhen(status.checked_at),
        formatWhen(status.next_poll));
  } else if (status.status == "error") {
    out << "Dashboard assignments: the last check failed; " << reviewed(status.detail) << '\n';
  } else if (status.status == "pending") {
    out << "Dashboard assignments: unavailable until an administrator approves this agent in the "
           "Corvane dashboard\n";
  } else if (status.status == "unsupported") {
    out << "Dashboard assignments: this Corvane platform does not offer them yet\n";
  } else {
    // Catches every status text not named above, including an empty one and any that a newer
    // service might send.
    out << "Dashboard assignments: not checked yet (is the agent enrolled?)\n";
  }
  out << policyLine(status.policy) << '\n';
  // Returning here leaves out the table heading and the approval hint as well.
  if (status.assignments.empty()) {
    out << "No assignments.\n";
    return;
  }
  // The widths are minimums: a longer cell is printed whole and pushes the rest of its row to the
  // right. 36 is the length of a UUID in text form, so the IDs line up.
  constexpr std::string_view kRow = "{:<36}  {:<18}  {:<28}  {:<18}  {}\n";
  out << fmt::format(kRow, "ID", "STATE", "CERTIFICATE", "TEMPLATE", "SUMMARY");
  // Each cell shown on its one line: a value can neither begin a row of its own nor move the
  // columns after it with a tab.
  for (const assignmentRecord& r : status.assignments) {
    // A reason takes the place of the domains, as it matters more for a failed or rejected row.
    // Without one the domains are listed, and an applying row adds its job: domains a and b with
    // job J give "a,b (job J)".
    std::string summary = reviewed(r.reason);
    if (summary.empty()) {
      summary = visibleJoin(r.assignment.certificate.domains, ",");
      if (r.state == "applying" && !r.job_id.empty()) {
        summary += " (job " + reviewed(r.job_id) + ")";
      }
    }
    out << fmt::format(
        kRow, reviewed(r.assignment.id), reviewed(r.state), reviewed(r.assignment.certificate.id),
        reviewed(r.assignment.template_.id) + " " + reviewed(r.assignment.template_.version),
        summary);
  }
  if (status.awaiting_approval > 0) {
    out << fmt::format(
        "{} assignment(s) await approval: corvane assignments show ID, then approve ID or reject "
        "ID --reason TEXT\n",
        status.awaiting_approval);
  }
}

// This is the text an administrator decides on: show prints it, and approve prints it before its
// question. A field of the proposal that is not printed here would be approved unseen, so a new
// field needs a line.
void printAssignmentRecord(std::ostream& out, const assignmentRecord& record) {
  // Every text of the record comes from the platform's proposal or the service: each is shown on
  // the line it belongs to, so none can pass itself off as another line of the review.
  const assignmentProposal& a = record.assignment;
  out << fmt::format("Assignment {} (revision {}) - {}\n", reviewed(a.id), a.revision,
                     reviewed(record.state));
  if (!record.reason.empty()) out << fmt::format("  Reason:        {}\n", reviewed(record.reason));
  out << fmt::format("  Created:       {} by {}\n", formatWhen(a.created_at),
                     a.created_by.empty() ? "unknown" : reviewed(a.created_by));
  out << fmt::format("  Expires:       {}\n", formatWhen(a.expires_at));
  if (!a.note.empty()) out << fmt::format("  Note:          {}\n", reviewed(a.note));
  out << fmt::format("  Template:      {} {}\n", reviewed(a.template_.id),
                     reviewed(a.template_.version));
  out << fmt::format("  Certificate:   {} ({})\n", reviewed(a.certificate.id),
                     visibleJoin(a.certificate.domains, ", "));
  // An empty key type and an absent renewal flag are shown as the values they stand for, ec256 and
  // true, so the review does not leave a blank. Should these defaults change elsewhere, they must
  // change here too.
  out << fmt::format("  Key type:      {}; automatic renewal {}\n",
                     a.certificate.key_type.empty() ? "ec256" : reviewed(a.certificate.key_type),
                     a.certificate.auto_renew.value_or(true));
  // Any kind other than private-ca is printed as an ACME account, so a new issuer kind needs a
  // branch of its own.
  if (a.issuer.kind == "private-ca") {
    out << "  Issuer:        Corvane Private CA " << reviewed(a.issuer.ca_id);
    // Zero stands for no stated validity and is left out instead of being shown as 0 days.
    if (a.certificate.validity_days > 0) {
      out << "; validity " << a.certificate.validity_days << " days";
    }
    if (!a.certificate.ip_addresses.empty()) {
      out << "; IP addresses " << visibleJoin(a.certificate.ip_addresses, ", ");
    }
    out << '\n';
  } else {
    out << fmt::format("  Issuer:        ACME account {}\n", reviewed(a.issuer.account_id));
  }
  for (const assignmentDelegation& d : a.dns_delegations) {
    // The raw domain is compared and the escaped form is made afterwards for printing. The other
    // way round, a name with an escaped character would not match its entry in the kept list.
    const bool kept =
        std::find(record.kept_dns_delegations.begin(), record.kept_dns_delegations.end(),
                  d.domain) != record.kept_dns_delegations.end();
    const std::string domain = reviewed(d.domain);
    out << "  DNS-01 delegation for " << domain << ": record " << reviewed(d.id)
        << ", CNAME _acme-challenge." << domain << " \u2192 " << reviewed(d.cname_target)
        << (kept ? " (already delegated on this device; kept)"
                 : " (credential issued by the Corvane platform for this agent)")
        << '\n';
  }
  out << fmt::format("  Issue now:     {}\n", a.issue_now);
  // Collects pointers so that the sort leaves the const record alone and copies no values. They
  // point into `a.variables`, which must stay unchanged while they are in use.
  std::vector<const json::Member*> variables;
  for (const json::Member& m : a.variables.members()) variables.push_back(&m);
  // Sorting by key gives the same review for the same variables whatever order they arrived in. A
  // stable sort would also keep equal keys in their order of arrival.
  std::stable_sort(variables.begin(), variables.end(),
                   [](const json::Member* x, const json::Member* y) { return x->key < y->key; });
  for (const json::Member* m : variables) {
    // The width of 14 includes the colon; with the indent and one space the values start in the
    // column used by the fixed labels above. A longer key pushes its value to the right.
    out << fmt::format("  {:<14} {}\n", reviewed(m->key) + ":", valueText(m->value));
  }
  // An empty decided_by means that no decision is recorded, and decided_at has nothing to show
  // then either.
  if (!record.decided_by.empty()) {
    out << fmt::format("  Decided:       {} by {}", formatWhen(record.decided_at),
                       reviewed(record.decided_by));
    if (!record.caller.empty()) out << " (" << reviewed(record.caller) << ")";
    out << '\n';
  }
  // The ID can be filled in before a decision is made. The line is held back until then, because
  // it would tell the reader that the certificate is already configured.
  if (!record.certificate_id.empty() && record.state != "awaiting_approval") {
    out << fmt::format("  Configured:    certificate {}, workflow {}, configuration revision {}\n",
                       reviewed(record.certificate_id), reviewed(record.workflow_id),
                       record.config_revision);
  }
  if (!record.job_id.empty()) out << fmt::format("  Job:           {}\n", reviewed(record.job_id));
  if (!record.thumbprint.empty()) {
    out << fmt::format("  Thumbprint:    {}\n", reviewed(record.thumbprint));
  }
}

// Changes the policy by reading the whole configuration, replacing one part and sending it back.
// The organization is read once before the loop; the configuration is read again in each round.
base::Result<assignmentPolicy> setAssignmentPolicy(const base::Context& ctx,
                                                   const CallFunction& call, bool enable) {
  assignmentsStatus status;
  if (auto s = callService(ctx, call, "assignments.list", listPayload(false), status); !s) {
    return base::Fail(s.error());
  }
  // Declared outside the loop because the result is taken from it after the break.
  config::Config applied;
  for (int attempt = 1;; ++attempt) {
    config::Config current;
    if (auto s = callService(ctx, call, "config.get", base::SecretBuffer(), current); !s) {
      return base::Fail(s.error());
    }
    // The policy is bound to an organization, so it cannot be turned on before one is known.
    // Turning it off needs none and is let through, so an agent without a reported organization
    // can still go back to local approval.
    if (enable && status.organization_id.empty()) {
      return base::Fail(
          "the platform has not reported this agent's organization yet; wait for a successful "
          "check (corvane assignments refresh) and retry");
    }
    // api_base is copied from the configuration read in this round, so policy and configuration
    // name the same platform even if the address changed since the round before.
    if (enable) {
      current.dashboard_assignments =
          config::DashboardAssignmentPolicy{.auto_apply = true,
                                            .organization_id = status.organization_id,
                                            .api_base = current.api_base};
    } else {
      // Off removes the whole policy instead of storing a false flag, so no old organization or
      // address stays behind in the configuration.
      current.dashboard_assignments.reset();
    }
    auto s =
        callService(ctx, call, "config.apply", base::SecretBuffer(json::Marshal(current)), applied);
    if (s) break;
    // Just a conflict is worth another round. If someone else saves between the read and the
    // apply, round 1 is refused and round 2 starts from their version, so their change is kept.
    // Other errors return at once, and so does a conflict in round 3.
    if (!refusedWith(s.error(), "conflict") || attempt == kPolicyTries) {
      return base::Fail(s.error());
    }
  }
  // The answer comes from the configuration that the service returned. A missing policy there, the
  // usual result of turning it off, becomes a default assignmentPolicy.
  if (!applied.dashboard_assignments) return assignmentPolicy{};
  return assignmentPolicy{.auto_apply = applied.dashboard_assignments->auto_apply,
                          .organization_id = applied.dashboard_assignments->organization_id,
                          .api_base = applied.dashboard_assignments->api_base};
}

// `words` starts with the sub-command. The caller takes --json out and passes it as json_output,
// since no parser here registers it. `interactive` and `confirm` matter just to an approve without
// --revision.
int runAssignmentsWith(const base::Context& ctx, const std::vector<std::string>& words,
                       const CallFunction& call, bool interactive, const ConfirmFunction& confirm,
                       bool json_output, const Streams& io) {
  // No sub-command at all prints the help on standard output but still counts as a usage error;
  // asking for help by name returns kExitOK. This check also makes words[0] and begin() + 1 below
  // valid.
  if (words.empty()) {
    io.out << kAssignmentsHelp;
    return kExitUsage;
  }
  const std::string& sub = words[0];
  if (sub == "help" || sub == "--help") {
    io.out << kAssignmentsHelp;
    return kExitOK;
  }
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (sub == "list") return runList(ctx, rest, call, json_output, io);
  if (sub == "refresh") return runRefresh(ctx, call, json_output, io);
  if (sub == "policy") return runPolicy(ctx, rest, call, json_output, io);
  if (sub == "show" || sub == "approve" || sub == "reject" || sub == "remove") {
    return runOne(ctx, sub, rest, call, interactive, confirm, json_output, io);
  }
  // An unknown sub-command gets the help on standard error, so a script that reads standard output
  // does not take it for an answer.
  io.err << kAssignmentsHelp;
  return kExitUsage;
}

}  // namespace corvane::cli
