/*
 * Keeps the supported services as rows of one function-local static vector and answers lookups and
 * ID lists by walking it in order. Lookup and ServiceIDs read the same rows, so a new row shows up
 * in both at once. Inputs builds a separate list on each call. The two lists are joined only by
 * option names, so a name used in a row needs an entry of the same spelling in Inputs.
 */
#include "winsvc/services.h"

#include <chrono>

namespace corvane::winsvc {
namespace {

using std::chrono::seconds;

// Built on the first call. C++ initialises a local static once even when several threads arrive
// together, and the vector is const afterwards, so readers need no lock.
const std::vector<Service>& Table() {
  // Rows are filled by position, and the last three values are RestartDefault, Rollback and
  // Deprecated in that order; swapping two of them still compiles. The first flag has meaning only
  // where the options hold "restart": ssrs ends in true, true, false and so restarts by default,
  // while sql-server and rras-ikev2 accept the option but start from false. Both Exchange rows
  // share one script and differ in the connector options.
  static const std::vector<Service> table{
      {"exchange", "Exchange Server", "exchange.ps1", seconds(600),
       {"exchange_iis", "exchange_smtp", "exchange_imap", "exchange_pop"}, false, true, false},
      {"exchange-hybrid", "Exchange Server hybrid", "exchange.ps1", seconds(600),
       {"exchange_iis", "exchange_smtp", "exchange_imap", "exchange_pop", "send_connectors",
        "receive_connectors"},
       false, true, false},
      {"rd-gateway", "Remote Desktop Gateway", "rd-gateway.ps1", seconds(120), {"restart"}, true,
       true, false},
      {"rdp-listener", "Remote Desktop listener", "rdp-listener.ps1", seconds(120),
       {"terminal_name"}, false, true, false},
      {"rds-deployment", "Remote Desktop Services deployment", "rds-deployment.ps1", seconds(120),
       {"rds_gateway", "rds_web_access", "rds_redirector", "rds_publishing", "connection_broker"},
       false, true, false},
      {"rras-sstp", "Routing and Remote Access SSTP", "rras-sstp.ps1", seconds(120), {"restart"},
       true, true, false},
      {"rras-ikev2", "Routing and Remote Access IKEv2", "rras-ikev2.ps1", seconds(120),
       {"restart"}, false, false, false},
      {"directaccess-iphttps", "DirectAccess IP-HTTPS", "directaccess-iphttps.ps1", seconds(120),
       {"restart"}, true, true, true},
      {"sql-server", "SQL Server", "sql-server.ps1", seconds(120), {"instance", "restart"}, false,
       true, false},
      {"ssrs", "SQL Server Reporting Services", "ssrs.ps1", seconds(120),
       {"instance", "ip", "port", "restart"}, true, true, false},
      {"adfs", "AD FS", "adfs.ps1", seconds(120), {"restart"}, true, true, false},
      {"adfs-wap", "Web Application Proxy", "adfs-wap.ps1", seconds(120), {}, false, true, false},
      {"nps", "Network Policy Server", "nps.ps1", seconds(120), {"policy", "restart"}, true, true,
       false},
      {"winrm-https", "WinRM HTTPS listener", "winrm-https.ps1", seconds(120), {"address"}, false,
       true, false},
  };
  return table;
}

}  // namespace

// The text for "restart" repeats facts held in the table, namely the eight services that accept it
// and the two whose default is false, so a change to those rows must be made here too. "instance"
// serves both sql-server and ssrs, which is why its one description covers two meanings.
std::vector<Input> Inputs() {
  return {
      {"restart", "boolean",
       "Restart the service after a change. Only for services that restart (rd-gateway, "
       "rras-sstp, rras-ikev2, directaccess-iphttps, sql-server, ssrs, adfs, nps). Defaults to "
       "true, or to false for sql-server and rras-ikev2."},
      {"exchange_iis", "boolean",
       "Exchange: enable the certificate for IIS (Outlook on the web, EWS, ActiveSync). IIS is "
       "reset with iisreset /noforce after a change."},
      {"exchange_smtp", "boolean", "Exchange: enable the certificate for SMTP."},
      {"exchange_imap", "boolean", "Exchange: enable the certificate for IMAP4."},
      {"exchange_pop", "boolean", "Exchange: enable the certificate for POP3."},
      {"send_connectors", "string[]",
       "exchange-hybrid: send connectors (names) whose TLS certificate name is set to this "
       "certificate, for example [\"Outbound to Office 365\"]. Empty entries are ignored."},
      {"receive_connectors", "string[]",
       "exchange-hybrid: receive connectors (names) whose TLS certificate name is set to this "
       "certificate. Empty entries are ignored."},
      {"terminal_name", "string",
       "rdp-listener: the Remote Desktop listener, usually RDP-Tcp."},
      {"rds_gateway", "boolean", "rds-deployment: set the certificate for the RD Gateway role."},
      {"rds_web_access", "boolean",
       "rds-deployment: set the certificate for the RD Web Access role."},
      {"rds_redirector", "boolean",
       "rds-deployment: set the certificate for the RD Connection Broker (enable single sign-on) "
       "role."},
      {"rds_publishing", "boolean",
       "rds-deployment: set the certificate for the RD Connection Broker (publishing) role."},
      {"connection_broker", "string",
       "rds-deployment: the RD Connection Broker's DNS name; empty means this computer."},
      {"instance", "string",
       "sql-server: the SQL Server instance name (MSSQLSERVER for the default instance). ssrs: "
       "the Reporting Services instance name (SSRS for SQL Server 2017 and later, PBIRS for "
       "Power BI Report Server)."},
      {"ip", "string", "ssrs: the IP address of the existing HTTPS binding, usually 0.0.0.0."},
      {"port", "integer", "ssrs: the TCP port of the existing HTTPS binding, usually 443."},
      {"policy", "string",
       "nps: the network policy whose EAP (PEAP or EAP-TLS) server certificate is replaced."},
      {"address", "string",
       "winrm-https: the address of the existing HTTPS listener: * or IP:<address>."},
  };
}

// Compares whole IDs from the first row on, so "ADFS" or "rras" finds nothing although "adfs" and
// "rras-sstp" exist.
std::optional<Service> Lookup(std::string_view id) {
  for (const Service& s : Table()) {
    // The return copies the row with its strings and option list, so a caller's edits never reach
    // the shared table. The first match wins; a second row with the same ID could not be reached
    // here.
    if (s.ID == id) return s;
  }
  return std::nullopt;
}

// Runs from "exchange" to "winrm-https"; reordering the rows reorders this answer.
std::vector<std::string> ServiceIDs() {
  std::vector<std::string> ids;
  for (const Service& s : Table()) ids.push_back(s.ID);
  return ids;
}

}  // namespace corvane::winsvc
