#include "cmd/corvane/manual_page.h"

#include <fmt/format.h>

#include <iterator>
#include <string>

#include "base/build_settings.h"
#include "base/strings.h"
#include "cmd/corvane/entry.h"
#include "cmd/corvane/table.h"
#include "daemon/host.h"
#include "ipc/endpoint.h"
#include "platform/local_socket.h"

namespace corvane::cli {
namespace {

struct ExitCode {
  int code;
  std::string_view meaning;
};

constexpr ExitCode kExitCodes[] = {
    {kExitOK, "Success."},
    {kExitFailed,
     "The operation failed: the service refused it, or a command the client carries out itself "
     "failed."},
    {kExitUsage, "Invalid usage: an unknown command, or wrong arguments or options."},
    {kExitUnavailable, "The service is unavailable: it did not answer on its command channel."},
};

// The configuration document's main sections as the page names them: their keys and what they
// hold. The document in full is described in the file the page points to.
struct ConfigurationSection {
  std::string_view keys;  // separated by ", "
  std::string_view text;
};

constexpr ConfigurationSection kConfigurationSections[] = {
    {"accounts",
     "ACME accounts: the CA's directory, a contact address, the acceptance of its terms."},
    {"delegations",
     "DNS-01 delegations of the Corvane platform: every name of an ACME certificate, less a "
     "leading *., must be the domain of one."},
    {"certificates",
     "The certificates the service obtains and renews: names, key type, the ACME account or the "
     "private CA, and the deployment plans or the workflow that install them."},
    {"deployments",
     "Deployment plans: the files an issued certificate is written to (PEM, PFX, Java keystores, "
     "...) and the steps then run, such as an nginx check and reload."},
    {"workflows",
     "Installation in steps, usually made from a template by corvane workflows create."},
    {"monitors, file_monitors, crl_monitors, stores",
     "TLS endpoints, certificate files or file patterns, CRL distribution points and certificate "
     "stores, read at each discovery scan."},
    {"renewal_windows, deployment_window",
     "The weekly windows in which renewals and installations run."},
    {"dashboard_assignments",
     "Whether workflows assigned in the Corvane dashboard apply without a local approval."},
    {"updates",
     "Whether and how often the service looks for updates, and whether it installs them."},
};

// Text as roff prints it. Every hyphen is written as the minus sign, so that options and commands
// copied from the page are the ASCII ones on every output device.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Bold(std::string_view text) { return "\\fB" + Escape(text) + "\\fR"; }

std::string Italic(std::string_view text) { return "\\fI" + Escape(text) + "\\fR"; }

// A placeholder the reader replaces ("ID", "CA-ID", "SHA256"), as against a word typed as it
// stands ("certificates", "--api-base").
bool IsPlaceholder(std::string_view word) {
  bool upper = false;
  for (char c : word) {
    if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (!base::IsDigit(c) && c != '-') {
      return false;
    }
  }
  return upper && word[0] != '-';
}

// A command line's form in the man pages' convention: words typed as they stand in bold,
// placeholders in italics, brackets, bars and other punctuation in roman.
std::string Synopsis(std::string_view synopsis) {
  constexpr std::string_view kPunctuation = " []|=,:.";
  std::string out;
  size_t i = 0;
  while (i < synopsis.size()) {
    if (kPunctuation.find(synopsis[i]) != std::string_view::npos) {
      out += Escape(synopsis.substr(i, 1));
      ++i;
      continue;
    }
    size_t end = synopsis.find_first_of(kPunctuation, i);
    if (end == std::string_view::npos) end = synopsis.size();
    const std::string_view word = synopsis.substr(i, end - i);
    out += IsPlaceholder(word) ? Italic(word) : Bold(word);
    i = end;
  }
  return out;
}

// A description that the help breaks over lines for its columns, as one line.
std::string OneLine(std::string_view help) {
  std::string line;
  for (std::string_view part : base::Split(help, '\n')) {
    if (!line.empty()) line += ' ';
    line += base::TrimSpace(part);
  }
  return line;
}

// An indented paragraph under a tag (a command, an option, an exit code, a file), both in roff
// already. A line that began with a dot or an apostrophe would be read as a request.
void Item(std::string& page, std::string_view tag, std::string_view text) {
  const auto line = [](std::string_view roff) {
    return roff.starts_with('.') || roff.starts_with('\'') ? "\\&" + std::string(roff)
                                                           : std::string(roff);
  };
  fmt::format_to(std::back_inserter(page), ".TP\n{}\n{}\n", line(tag), line(text));
}

}  // namespace

base::Result<std::string> manualPage(const ManualFacts& facts) {
  auto data = daemon::DefaultData();
  if (!data) return base::Fail(data.error());
  auto socket = platform::LocalEndpointPath(ipc::kDefaultEndpoint);
  if (!socket) return base::Fail(socket.error());
  const std::string unit = std::string(daemon::kServiceName) + ".service";

  std::string page = fmt::format(
      ".\\\" corvane(1), written by the build from the client's command table.\n"
      ".TH CORVANE 1 {} \"corvane {}\" \"Corvane Agent\"\n"
      // No hyphenation: a command, option or path broken over two lines would be copied wrong.
      // Left-aligned: a line before a long command or path is not stretched to the margin.
      ".nh\n"
      ".ad l\n",
      Escape(facts.date), Escape(build::kAgentVersion));

  page +=
      ".SH NAME\n"
      "corvane \\- Corvane certificate lifecycle agent: the service and its command\\-line "
      "client\n";

  std::string synopsis = "corvane";
  for (const GlobalOption& option : globalOptions()) {
    synopsis +=
        fmt::format(" [{}{}{}]", option.name, option.argument.empty() ? "" : " ", option.argument);
  }
  synopsis += " COMMAND [ARGUMENT...]";
  page += ".SH SYNOPSIS\n" + Synopsis(synopsis) + "\n.br\n" + Synopsis("corvane help") + "\n";

  page += fmt::format(
      ".SH DESCRIPTION\n"
      "{corvane} is the Corvane agent. As the service {service} it obtains TLS certificates from "
      "ACME CAs or the Corvane platform's private CA, renews them on time, installs them where "
      "they are used, discovers and monitors certificates, and reports to the Corvane platform.\n"
      ".PP\n"
      "Every other command is the command\\-line client: it asks the running service over its "
      "local command channel and prints the answer; {help} lists the commands. Secrets are never "
      "arguments: they come from a hidden prompt, or from standard input with {stdin}. Results go "
      "to standard output, errors and refusals to standard error.\n"
      ".PP\n"
      "The service runs as the systemd unit {unit}, which starts {run}. A first installation of "
      "the package neither enables nor starts it; {enable} does. {journal} shows its log.\n",
      fmt::arg("corvane", Bold("corvane")), fmt::arg("service", Bold(daemon::kServiceName)),
      fmt::arg("help", Bold("corvane help")), fmt::arg("stdin", Bold("--stdin")),
      fmt::arg("unit", Bold(unit)), fmt::arg("run", Bold("corvane run")),
      fmt::arg("enable", Bold("systemctl enable --now " + unit)),
      fmt::arg("journal", Bold("journalctl -u " + std::string(daemon::kServiceName))));

  // The list of commands is decided from the untouched first word, before any option is taken
  // out, so an option in front of it turns it into an unknown command; the two commands with help
  // of their own look at their words after the global options are gone.
  page += fmt::format(
      ".SH OPTIONS\n"
      "The global options may stand anywhere on the command line, before or after the command's "
      "words; a line of options alone is invalid usage (exit status 2).\n"
      ".PP\n"
      "{help} and {dash_help} list the commands as {corvane} alone does (exit status 0), but only "
      "as the first word, before any option: {json_help} is refused as an unknown command. "
      "Two commands show help of their own (exit status 0), wherever the global options stand: "
      "{assignments_help} ({help} or {dash_help} as the first word after {assignments}) and "
      "{create_help} ({help} or {dash_help} as the only word after {create_word}). Anywhere else a "
      "help word is an ordinary word of the command. Most commands refuse it as invalid usage "
      "(exit status 2): {status_help} answers \\(lqunexpected arguments\\(rq, and {h}, "
      "{single_help} or {dash_help} among the options of {create} or {assignments} prints that "
      "command's help on standard error. {version} and {refresh} ignore it, and where a command "
      "takes an ID or an option's value, the word is that ID or value.\n",
      fmt::arg("help", Bold("help")), fmt::arg("dash_help", Bold("--help")),
      fmt::arg("corvane", Bold("corvane")), fmt::arg("json_help", Bold("corvane --json help")),
      fmt::arg("assignments_help", Bold("corvane assignments help")),
      fmt::arg("create_help", Bold("corvane workflows create help")),
      fmt::arg("status_help", Bold("corvane status --help")), fmt::arg("h", Bold("-h")),
      fmt::arg("single_help", Bold("-help")), fmt::arg("create", Bold("workflows create")),
      fmt::arg("create_word", Bold("create")), fmt::arg("assignments", Bold("assignments")),
      fmt::arg("version", Bold("version")), fmt::arg("refresh", Bold("assignments refresh")));
  for (const GlobalOption& option : globalOptions()) {
    std::string tag = Bold(option.name);
    if (!option.argument.empty()) tag += " " + Italic(option.argument);
    Item(page, tag, Escape(option.help));
  }

  page += ".SH COMMANDS\n";
  for (const CommandForm& form : commandForms()) {
    Item(page, Synopsis(form.synopsis),
         Escape(OneLine(form.help.empty() ? form.manual_help : form.help)));
  }

  page += fmt::format(
      ".SH CONFIGURATION\n"
      "The service's configuration is one JSON document, {config}, which only the service writes. "
      "{get} prints it; {apply} makes an edited copy the next revision when the copy keeps the "
      "revision it was read with; {validate} checks a copy without applying it. Secrets are not "
      "part of the document: {secret} stores each under the id of its entry. Its main "
      "sections:\n",
      fmt::arg("config", Italic(*data + "/config.json")),
      fmt::arg("get", Bold("corvane config get --json")),
      fmt::arg("apply", Synopsis("corvane config apply --file FILE")),
      fmt::arg("validate", Synopsis("corvane validate --file FILE")),
      fmt::arg("secret", Bold("corvane secret set")));
  for (const ConfigurationSection& section : kConfigurationSections) {
    Item(page, Synopsis(section.keys), Escape(section.text));
  }
  page +=
      ".PP\nEvery key, the rules a document must keep and a complete example are described "
      "in " +
      Italic(facts.configuration_path) + ".\n";

  page += ".SH EXIT STATUS\n";
  for (const ExitCode& exit : kExitCodes) {
    Item(page, Bold(std::to_string(exit.code)), Escape(exit.meaning));
  }

  page += ".SH FILES\n";
  Item(page, Italic(*data),
       "The data directory, open to root alone: the configuration, the service's state, its "
       "secrets sealed with the machine key, its logs, updates and backups.");
  Item(page, Italic(*socket),
       "The socket of the local command channel, made by the service when it starts.");
  Item(page, Italic(facts.unit_path),
       "The service's unit, which starts " + Bold("corvane run") + " under systemd.");

  page +=
      ".SH SEE ALSO\n"
      ".BR systemctl (1),\n"
      ".BR journalctl (1)\n";
  return page;
}

}  // namespace corvane::cli
