// The embedded binding scripts: their format rules and fixed texts read from the bytes the
// program carries, the composed script, the standard-input framing and the bootstrap command.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "winsvc/embedded_scripts.h"
#include "winsvc/runner.h"
#include "winsvc/services.h"

namespace corvane::winsvc {
namespace {

// The failure is recorded but does not stop the test. The empty view makes later searches find
// nothing, so the caller goes on without a special case.
std::string_view File(std::string_view name) {
  for (const EmbeddedScript& s : embeddedScripts()) {
    if (s.name == name) return s.bytes;
  }
  ADD_FAILURE() << "no embedded " << name;
  return {};
}

TEST(ScriptsTest, FormatRules) {
  std::vector<std::string> names;
  for (const EmbeddedScript& s : embeddedScripts()) names.emplace_back(s.name);
  // The comparison covers order as well as names, so adding, renaming or moving an embedded script
  // needs a change here.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "common.ps1", "exchange.ps1", "rd-gateway.ps1", "rdp-listener.ps1",
                       "rds-deployment.ps1", "rras-sstp.ps1", "rras-ikev2.ps1",
                       "directaccess-iphttps.ps1", "sql-server.ps1", "ssrs.ps1", "adfs.ps1",
                       "adfs-wap.ps1", "nps.ps1", "winrm-https.ps1"}));
  // The scan walks each script byte by byte, tracking the start and number of the current line for
  // the messages. A failed ASSERT ends the whole test, so later scripts go unchecked until the
  // first is put right; EXPECT failures let the scan go on.
  for (const EmbeddedScript& s : embeddedScripts()) {
    const std::string_view text = s.bytes;
    ASSERT_FALSE(text.empty()) << s.name;
    // Script joins the files as plain bytes, so a mark at the start of a service script would land
    // in the middle of the composed text.
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF")) << s.name << ": byte-order mark";
    EXPECT_TRUE(text.ends_with("\r\n")) << s.name << ": last line not ended";
    size_t line_start = 0;
    int line = 1;
    for (size_t i = 0; i < text.size(); ++i) {
      // Unsigned, so that bytes from 0x80 up compare as large numbers and not as negative ones.
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // Lets through 0x20 to 0x7F and the two line-end bytes. Tabs are refused too, which is why
      // the indentation check below need only count spaces.
      ASSERT_TRUE(c < 0x80 && (c >= 0x20 || c == '\r' || c == '\n'))
          << s.name << ":" << line << ": byte " << int(c);
      // Together with the line feed check this allows CR and LF only as a pair, in that order.
      if (c == '\r') {
        ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << s.name << ":" << line;
      }
      if (c == '\n') {
        ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << s.name << ":" << line << ": bare line feed";
        // Leaves out the carriage return: for "ab\r\n" the line feed is at index 3, so the length
        // is 3 - 1 - 0 = 2. It cannot go below zero, since the carriage return just checked
        // belongs to this line.
        const std::string_view l = text.substr(line_start, i - 1 - line_start);
        const size_t indent = l.find_first_not_of(' ');
        // Empty lines and lines of spaces alone have no first character and are skipped. Others
        // must be indented by 0, 4, 8 or so on, which also holds for continuation lines.
        if (indent != std::string_view::npos) {
          EXPECT_EQ(indent % 4, 0u) << s.name << ":" << line << ": " << l;
        }
        line_start = i + 1;
        ++line;
      }
    }
    // Parameter values are never turned into script text or filter strings.
    for (std::string_view banned : {"Invoke-Expression", "iex ", "-Filter", "ExpandString"}) {
      // A plain, case-sensitive search over the whole file, so a comment that mentions one of
      // these words fails as well, and so does a longer parameter name that starts with "-Filter".
      EXPECT_EQ(text.find(banned), std::string_view::npos) << s.name << " holds " << banned;
    }
  }
}

// Pins messages, registry paths, service names and function names that the scripts must hold. Each
// script in the FormatRules list has a row. A changed wording in a script has to be changed here
// too.
TEST(ScriptsTest, FixedTexts) {
  const struct {
    std::string_view file;
    // Searched for as exact substrings. Quotes are part of the text, so a piece such as "' is not
    // valid now.'" must stand in the script as a whole literal and not merely as words in a
    // comment.
    std::vector<std::string_view> texts;
  } cases[] = {
      {"common.ps1",
       {"'Unsupported parameter schema.'", "'The certificate thumbprint is invalid.'",
        "' is not in LocalMachine\\My.'", "' in LocalMachine\\My has no private key.'",
        "' is not valid now.'", "Set-StrictMode -Version 1.0",
        "function Get-CorvaneOption", "function Get-CorvaneCertificate",
        "function ConvertTo-CorvaneThumbprint", "function ConvertTo-CorvaneHex",
        "function Restart-CorvaneService", "function New-CorvaneResult"}},
      {"rd-gateway.ps1",
       {"Import-Module RemoteDesktopServices", "'RDS:\\GatewayServer\\SSLCertificate\\Thumbprint'",
        "'RD Gateway SSL certificate'", "'TSGateway'"}},
      {"rdp-listener.ps1",
       {"'root\\cimv2\\TerminalServices'", "'Win32_TSGeneralSetting'",
        "('Remote Desktop listener ' + $name + ' was not found.')",
        "'Remote Desktop listener ' + $name", "'RDP-Tcp'"}},
      {"rras-sstp.ps1",
       {"Import-Module RemoteAccess",
        "'The Routing and Remote Access VPN role is not installed and configured.'",
        "'Remote Access SSL certificate (SSTP)'", "'RemoteAccess'"}},
      {"directaccess-iphttps.ps1",
       {"'DirectAccess is not installed and configured on this server.'",
        "'DirectAccess IP-HTTPS certificate'", "'RemoteAccess'"}},
      {"adfs-wap.ps1",
       {"Import-Module WebApplicationProxy",
        "'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\HTTP\\Parameters\\SslSniBindingInfo\\'",
        "'SslCertHash'", "'Web Application Proxy SSL certificate'"}},
      {"winrm-https.ps1",
       {"'winrm/config/Listener'", "Transport = 'HTTPS'",
        "('There is no WinRM HTTPS listener at address ' + $address + '.')",
        "'WinRM HTTPS listener ' + $address"}},
      {"rras-ikev2.ps1",
       {"Get-VpnServerConfiguration", "'1.3.6.1.5.5.7.3.1'",
        "' has no Server Authentication EKU, so RRAS will not use it for IKEv2.'"}},
      {"sql-server.ps1",
       {"'HKLM:\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL'",
        "' is not installed on this computer.'",
        "('The network configuration of SQL Server instance ' + $instance + ' was not found.')",
        "'\\MSSQLServer\\SuperSocketNetLib'", "ToLowerInvariant()",
        "'SQL Server ' + $instance + ' certificate'", "'MSSQL$' + $instance"}},
      {"ssrs.ps1",
       {"function Assert-CorvaneReportServerResult", "' failed: '",
        "'root\\Microsoft\\SqlServer\\ReportServer'", "' has no configuration namespace.'",
        "' has no configuration.'", "'Listing the SSL bindings'",
        "'. Add the HTTPS URL in Report Server Configuration Manager first.'",
        "('Removing the ' + $binding.Application + ' binding')",
        "('Binding ' + $binding.Application)",
        "'Reporting Services ' + $binding.Application + ' ' + $ip + ':' + $port"}},
      {"adfs.ps1",
       {"Import-Module ADFS", "'Service-Communications'", "'AD FS SSL certificate'",
        "'Could not restore the AD FS SSL certificate: '",
        "'AD FS service communications certificate'", "'adfssrv'"}},
      {"rds-deployment.ps1",
       {"Import-Module RemoteDesktop", "'No Remote Desktop role was selected.'",
        "'RDS role ' + $role", "('Could not restore the ' + $restoreRole + ' certificate: '"}},
      {"exchange.ps1",
       {"function Get-CorvaneExchangeServices", "'Microsoft.Exchange.Management.PowerShell.SnapIn'",
        "'No Exchange service or connector was selected.'", "'<I>'", "'<S>'",
        "'Exchange ' + $service", "$connector.Kind + ' connector ' + $connector.Name",
        "('Could not restore the ' + $restore.Kind + ' connector ' + $restore.Name + ': '",
        "'System32\\iisreset.exe'", "'/noforce'",
        "('iisreset /noforce failed with exit code ' + $code + '.')", "$restarted += 'IIS'"}},
      {"nps.ps1",
       {"'No network policy was named.'", "'corvane-nps-'", "'S-1-5-18'", "'S-1-5-32-544'",
        "SetAccessRuleProtection($true, $false)", "'exportPSK=YES'",
        "('netsh nps export failed with exit code ' + $code + '.')", "' has no EAP configuration.'",
        "' names no certificate from LocalMachine\\My.'", "' names more than one certificate.'",
        "('netsh nps import failed with exit code ' + $code + '.')",
        "' EAP certificate'", "'IAS'", "} finally {"}},
  };
  for (const auto& c : cases) {
    const std::string_view text = File(c.file);
    for (std::string_view t : c.texts) {
      // EXPECT rather than ASSERT, so one run lists every missing text.
      EXPECT_NE(text.find(t), std::string_view::npos) << c.file << " lacks " << t;
    }
  }
}

// A failed creation of a Reporting Services binding puts the removed one back before the error
// goes on, so the application is never left without its HTTPS binding.
TEST(ScriptsTest, ReportingServicesRestoresTheRemovedBinding) {
  const std::string_view text = File("ssrs.ps1");
  // The first mention is the normal creation and the second is the one that restores the old
  // binding. If there is no first, npos + 1 wraps to zero and the second search fails as well, so
  // the one ASSERT covers both.
  const size_t create = text.find("'CreateSSLCertificateBinding'");
  const size_t restore = text.find("'CreateSSLCertificateBinding'", create + 1);
  ASSERT_NE(restore, std::string_view::npos);
  // Searching only from the restore call onwards keeps matches in the normal path from counting.
  // The order of the later pieces among themselves is not checked.
  const std::string_view tail = text.substr(restore);
  EXPECT_NE(tail.find("CertificateHash = $binding.Hash.ToLowerInvariant()"), std::string_view::npos);
  EXPECT_NE(tail.find("('Could not restore the ' + $binding.Application + ' binding: ' + "
                      "$_.Exception.Message)"),
            std::string_view::npos);
  // The saved error is what goes on to the caller after the restore.
  EXPECT_NE(tail.find("throw $failure"), std::string_view::npos);
}

TEST(ScriptsTest, ComposedScript) {
  auto exchange = Script("exchange");
  auto hybrid = Script("exchange-hybrid");
  ASSERT_TRUE(exchange && hybrid);
  // Both services use one script, so its text cannot differ between them.
  EXPECT_EQ(*exchange, *hybrid);
  for (const std::string& id : ServiceIDs()) {
    auto composed = Script(id);
    ASSERT_TRUE(composed) << id;
    // The prelude already ends in CR LF, so the added pair leaves one blank line between the
    // parts. Lookup is used without a check because Script has just succeeded for the same name.
    EXPECT_EQ(*composed, std::string(File("common.ps1")) + "\r\n" + std::string(File(Lookup(id)->Script)))
        << id;
  }
  // Service names are case-sensitive, and the refused name is quoted back as it was given.
  EXPECT_EQ(Script("Exchange").error().message(), "unsupported Microsoft service \"Exchange\"");
}

// The script's 4 bytes encode to "YWIN" and a padded "Cg==", while the 12 bytes of parameters fill
// 16 characters exactly and need no padding. One input with padding and one without show that both
// kinds stay on a single line.
TEST(ScriptsTest, StdinAndBootstrap) {
  const std::string_view script = "ab\r\n", params = R"({"schema":1})";
  EXPECT_EQ(Stdin({reinterpret_cast<const uint8_t*>(script.data()), script.size()},
                  {reinterpret_cast<const uint8_t*>(params.data()), params.size()}),
            "YWINCg==\neyJzY2hlbWEiOjF9\n");
  // Empty inputs still give two line feeds, so the bootstrap's second ReadLine gets its line.
  EXPECT_EQ(Stdin({}, {}), "\n\n");
  // The length is checked first as a short hint; the full comparison that follows makes any change
  // to the command a deliberate one, made in both places.
  EXPECT_EQ(kBootstrap.size(), 625u);
  EXPECT_EQ(kBootstrap,
            R"ps($ErrorActionPreference='Stop';$ProgressPreference='SilentlyContinue';$u=New-Object System.Text.UTF8Encoding($false);try{$s=$u.GetString([Convert]::FromBase64String([Console]::In.ReadLine()));$p=$u.GetString([Convert]::FromBase64String([Console]::In.ReadLine()))|ConvertFrom-Json;$r=& ([ScriptBlock]::Create($s)) $p |Select-Object -Last 1;$j=ConvertTo-Json -InputObject $r -Compress -Depth 4;[Console]::Out.Flush();$w=New-Object IO.StreamWriter([Console]::OpenStandardOutput(),$u);$w.WriteLine($j);$w.Flush();exit 0}catch{[Console]::Error.WriteLine('line '+$_.InvocationInfo.ScriptLineNumber+': '+$_.Exception.Message);exit 1})ps");
}

}  // namespace
}  // namespace corvane::winsvc
