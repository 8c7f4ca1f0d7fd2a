// The service table, and the parameter record built and checked from step inputs: tables of
// one-line cases, each changing one input of a service's inputs and naming the exact outcome.
#include "winsvc/params.h"

#include <gtest/gtest.h>

#include "base/json/bind.h"
#include "winsvc/services.h"

namespace corvane::winsvc {
namespace {

using Kind = InputValue::Kind;

// In lower case, so the capitals expected in the JSON show that BuildParams converts the letters.
const std::string kThumb = "0123456789abcdef0123456789abcdef01234567";

// Short builders for the value kinds the tables use. The designated initialisers leave the other
// members at their defaults, so a value carries data only in the member its kind names. I(443) and
// N(443.0) mean the same port but take different branches of WholeNumber.
InputValue B(bool b) { return {.kind = Kind::kBool, .boolean = b}; }
InputValue I(int64_t n) { return {.kind = Kind::kInteger, .integer = n}; }
InputValue N(double d) { return {.kind = Kind::kNumber, .number = d}; }
InputValue T(std::string s) { return {.kind = Kind::kText, .text = std::move(s)}; }
// Ts is a list of plain strings and L a list of mixed values. NameList accepts both, and the
// tables use Ts({}) and L({}) to show that either empty form counts as unset.
InputValue Ts(std::vector<std::string> s) { return {.kind = Kind::kTexts, .texts = std::move(s)}; }
InputValue L(std::vector<InputValue> items) { return {.kind = Kind::kList, .items = std::move(items)}; }
// A default InputValue has kind kNull. Unlike false or blank text it is not unset, so a null port
// gives "port must be a number" and a null in an option of another service is refused.
InputValue Null() { return {}; }

// The record's JSON, or the error text.
std::string Outcome(std::string_view service, const InputMap& inputs, bool rollback = false) {
  // The thumbprint is fixed, so callers vary only the service, inputs and rollback. Folding
  // success and failure into one string lets a row state its full result: ssrs with port 443.5
  // gives "error: port must be a whole number".
  auto p = BuildParams(service, kThumb, rollback, inputs);
  if (!p) return "error: " + p.error().message();
  return base::json::Marshal(*p);
}

TEST(ServicesTest, TableAndInputs) {
  // Order counts as well as content: Build joins these ids into its error for an unknown service,
  // and the "Exchange" row of the BuildParams table expects them in this order.
  EXPECT_EQ(ServiceIDs(),
            (std::vector<std::string>{"exchange", "exchange-hybrid", "rd-gateway", "rdp-listener",
                                      "rds-deployment", "rras-sstp", "rras-ikev2",
                                      "directaccess-iphttps", "sql-server", "ssrs", "adfs",
                                      "adfs-wap", "nps", "winrm-https"}));
  auto hybrid = Lookup("exchange-hybrid");
  ASSERT_TRUE(hybrid);
  // The script cannot be derived from the id: the hybrid binding has its own id and options but
  // uses exchange.ps1.
  EXPECT_EQ(hybrid->Script, "exchange.ps1");
  EXPECT_EQ(hybrid->Timeout, base::Duration(std::chrono::seconds(600)));
  // Ids match by exact case, which is why "Exchange" in the BuildParams table is answered with the
  // list of ids.
  EXPECT_FALSE(Lookup("Exchange"));
  EXPECT_FALSE(Lookup("rras-ikev2")->Rollback);
  EXPECT_TRUE(Lookup("directaccess-iphttps")->Deprecated);
  std::vector<Input> inputs = Inputs();
  // Matches the 18 names params.cc has a place for: six texts, nine flags with restart among them,
  // the port and two connector lists. An input added to the table needs its rule there too.
  ASSERT_EQ(inputs.size(), 18u);
  // The first and last names stand for the order of the table, which Build follows and which
  // settles the error reported when two inputs are wrong.
  EXPECT_EQ(inputs.front().Name, "restart");
  EXPECT_EQ(inputs.back().Name, "address");
  inputs[0].Name = "changed";
  EXPECT_EQ(Inputs()[0].Name, "restart");  // each call a new copy
}

TEST(ParamsTest, BuildParams) {
  const std::string T40 = "0123456789ABCDEF0123456789ABCDEF01234567";
  // Opens the JSON up to the service's value, so the text of a successful row starts with the
  // quote that closes that value.
  const std::string head = R"({"schema":1,"service":")";
  // The JSON is compared as text, so key order and left-out keys are tested too. adfs-wap expects
  // no restart key at all, while rd-gateway given restart false expects the key with false.
  const struct {
    std::string service;
    // The map sorts by name, so the order in which a row writes its inputs has no effect:
    // rds_publishing stands before rds_gateway in one row, yet RDGateway comes first in the
    // result.
    InputMap inputs;
    std::string want;  // JSON after the service name, or "error: ..."
  } cases[] = {
      // Defaults.
      {"ssrs", {},
       R"(","thumbprint":")" + T40 +
           R"(","rollback":false,"restart":true,"instance":"SSRS","ip":"0.0.0.0","port":443})"},
      {"sql-server", {},
       R"(","thumbprint":")" + T40 + R"(","rollback":false,"restart":false,"instance":"MSSQLSERVER"})"},
      {"adfs-wap", {}, R"(","thumbprint":")" + T40 + R"(","rollback":false})"},
      {"rd-gateway", {{"restart", B(false)}},
       R"(","thumbprint":")" + T40 + R"(","rollback":false,"restart":false})"},
      {"winrm-https", {}, R"(","thumbprint":")" + T40 + R"(","rollback":false,"address":"*"})"},
      {"rdp-listener", {}, R"(","thumbprint":")" + T40 + R"(","rollback":false,"terminal_name":"RDP-Tcp"})"},
      // Port numbers.
      {"ssrs", {{"port", N(443.0)}, {"restart", B(false)}},
       R"(","thumbprint":")" + T40 +
           R"(","rollback":false,"restart":false,"instance":"SSRS","ip":"0.0.0.0","port":443})"},
      {"ssrs", {{"port", I(8443)}, {"ip", T(" ::1 ")}, {"instance", T("PBIRS")}},
       R"(","thumbprint":")" + T40 +
           R"(","rollback":false,"restart":true,"instance":"PBIRS","ip":"::1","port":8443})"},
      {"ssrs", {{"port", N(443.5)}}, "error: port must be a whole number"},
      {"ssrs", {{"port", T("443")}}, "error: port must be a number"},
      {"ssrs", {{"port", Null()}}, "error: port must be a number"},
      {"ssrs", {{"port", I(0)}}, "error: port must be between 1 and 65535"},
      {"ssrs", {{"port", I(-443)}}, "error: port must be between 1 and 65535"},
      {"ssrs", {{"port", I(70000)}}, "error: port must be between 1 and 65535"},
      {"ssrs", {{"port", N(1e300)}}, "error: port must be between 1 and 65535"},
      {"ssrs", {{"ip", T("host.example")}}, "error: ip must be an IP address such as 0.0.0.0"},
      // Options a service does not accept: unset values are ignored, anything else refused.
      {"exchange", {{"exchange_iis", B(true)}, {"send_connectors", Ts({})}},
       R"(","thumbprint":")" + T40 + R"(","rollback":false,"exchange_services":["IIS"]})"},
      {"exchange", {{"exchange_smtp", B(true)}, {"send_connectors", L({})}, {"policy", T("  ")}},
       R"(","thumbprint":")" + T40 + R"(","rollback":false,"exchange_services":["SMTP"]})"},
      {"nps", {{"policy", T("Wireless")}, {"exchange_iis", B(false)}},
       R"(","thumbprint":")" + T40 + R"(","rollback":false,"restart":true,"policy":"Wireless"})"},
      {"exchange", {{"exchange_iis", B(true)}, {"send_connectors", Ts({"Out"})}},
       "error: send_connectors is not an option of the exchange binding"},
      {"nps", {{"policy", T("Wireless")}, {"exchange_iis", B(true)}},
       "error: exchange_iis is not an option of the nps binding"},
      {"nps", {{"policy", T("Wireless")}, {"exchange_iis", Null()}},
       "error: exchange_iis is not an option of the nps binding"},
      {"winrm-https", {{"port", I(0)}}, "error: port is not an option of the winrm-https binding"},
      // Name lists.
      {"exchange-hybrid",
       {{"send_connectors", Ts({"", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
                                "A", "B"})}},
       "error: send_connectors lists more than 16 names"},
      {"exchange-hybrid", {{"send_connectors", Ts({"  Out  ", "Out", ""})}},
       R"(","thumbprint":")" + T40 + R"(","rollback":false,"send_connectors":["Out"]})"},
      {"exchange-hybrid", {{"receive_connectors", L({T("In"), T(" In")})}},
       R"(","thumbprint":")" + T40 + R"(","rollback":false,"receive_connectors":["In"]})"},
      {"exchange-hybrid", {{"receive_connectors", L({T("In"), I(1)})}},
       "error: receive_connectors must contain only names"},
      {"exchange-hybrid", {{"receive_connectors", T("In")}},
       "error: receive_connectors must be a list of names"},
      {"exchange-hybrid", {{"receive_connectors", Ts({std::string(65, 'x')})}},
       "error: receive_connectors entries must be names of at most 64 characters"},
      {"exchange-hybrid", {{"exchange_iis", B(true)}},
       "error: name at least one send or receive connector for the hybrid binding"},
      // Flags and their order.
      {"exchange",
       {{"exchange_pop", B(true)}, {"exchange_iis", B(true)}, {"exchange_imap", B(false)}},
       R"(","thumbprint":")" + T40 + R"(","rollback":false,"exchange_services":["IIS","POP"]})"},
      {"exchange",
       {{"exchange_iis", B(false)}, {"exchange_smtp", B(false)}, {"exchange_imap", B(false)},
        {"exchange_pop", B(false)}},
       "error: select at least one Exchange service: IIS, SMTP, IMAP or POP"},
      {"exchange", {{"exchange_iis", T("true")}}, "error: exchange_iis must be true or false"},
      {"rds-deployment",
       {{"rds_publishing", B(true)}, {"rds_gateway", B(true)},
        {"connection_broker", T("broker.contoso.com")}},
       R"(","thumbprint":")" + T40 +
           R"(","rollback":false,"rds_roles":["RDGateway","RDPublishing"],"connection_broker":"broker.contoso.com"})"},
      {"rds-deployment", {},
       "error: select at least one Remote Desktop role: RD Gateway, RD Web Access, RD Connection "
       "Broker (redirector or publishing)"},
      {"rds-deployment", {{"rds_gateway", B(true)}, {"connection_broker", T("-x")}},
       "error: connection_broker must be a DNS host name"},
      // Texts.
      {"winrm-https", {{"address", T("")}}, R"(","thumbprint":")" + T40 + R"(","rollback":false,"address":"*"})"},
      {"winrm-https", {{"address", T(" IP:10.0.0.1 ")}},
       R"(","thumbprint":")" + T40 + R"(","rollback":false,"address":"IP:10.0.0.1"})"},
      {"winrm-https", {{"address", T("ip:10.0.0.1")}}, "error: address must be * or IP:<address>"},
      {"winrm-https", {{"address", T("IP:")}}, "error: address must be * or IP:<address>"},
      {"winrm-https", {{"address", I(1)}}, "error: address must be a string"},
      {"sql-server", {{"instance", T("1BAD")}},
       "error: instance must be an instance name such as MSSQLSERVER, SSRS or PBIRS"},
      {"rdp-listener", {{"terminal_name", T("RDP Tcp")}},
       "error: terminal_name must be a Remote Desktop listener name such as RDP-Tcp"},
      {"nps", {}, "error: policy (the NPS network policy name) is required"},
      {"nps", {{"policy", T("bad\nname")}},
       "error: policy must be a network policy name of at most 256 characters"},
      // Names not among the options are no concern of the record.
      {"adfs", {{"unrelated", T("x")}},
       R"(","thumbprint":")" + T40 + R"(","rollback":false,"restart":true})"},
      {"Exchange", {},
       "error: service must be one of exchange, exchange-hybrid, rd-gateway, rdp-listener, "
       "rds-deployment, rras-sstp, rras-ikev2, directaccess-iphttps, sql-server, ssrs, adfs, "
       "adfs-wap, nps, winrm-https"},
  };
  // Port 0 fails in two ways among these rows: for ssrs it is out of range, while for winrm-https
  // it is refused as a foreign option, since 0 does not count as unset.
  for (const auto& c : cases) {
    // An expected error stands alone; any other text is completed with the common opening and the
    // service id. The prefix must be the one Outcome adds, or an expected error would be wrapped
    // in JSON and never match.
    std::string want = c.want.starts_with("error: ") ? c.want : head + c.service + c.want;
    EXPECT_EQ(Outcome(c.service, c.inputs), want) << c.service;
  }
}

TEST(ParamsTest, ThumbprintAndRollback) {
  // The service and inputs are valid, so only the thumbprint can be refused. ABC consists of
  // hexadecimal digits and fails on length alone.
  auto bad = BuildParams("adfs", "ABC", false, {{"restart", B(true)}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "thumbprint must be a 40-character SHA-1 certificate thumbprint");
  // Checked before the service.
  EXPECT_FALSE(BuildParams("nope", kThumb + "0", false, {}).error().message().starts_with("service"));
  // BuildParams copies rollback from its argument and does not consult the service's own Rollback,
  // which the table test expects to be false for this id. The restart value is the service's
  // default, as no input gives one.
  EXPECT_EQ(Outcome("rras-ikev2", {}, true),
            R"({"schema":1,"service":"rras-ikev2","thumbprint":")"
            "0123456789ABCDEF0123456789ABCDEF01234567"
            R"(","rollback":true,"restart":false})");
}

TEST(ParamsTest, ValidateInputsSkipsReferences) {
  // Only text beginning with ${ counts, so a list as a whole is not a reference here. NameList
  // wraps each string of a Ts value as kText before asking, which is how "${variables.connector}"
  // inside a list is recognised.
  const IsReference ref = [](const InputValue& v) {
    return v.kind == Kind::kText && v.text.starts_with("${");
  };
  // The rows show what a reference leaves checked. In the ssrs row the port is skipped but the ip
  // "nope" is still refused; in the mixed connector list the reference is passed over and the
  // integer 3 still fails.
  const struct {
    std::string service;
    InputMap inputs;
    std::string want;  // empty: valid
  } cases[] = {
      // A reference skips the requirements and the restart default.
      {"nps", {{"policy", T("${variables.policy}")}}, ""},
      {"nps", {}, "policy (the NPS network policy name) is required"},
      {"exchange-hybrid", {{"send_connectors", Ts({"${variables.connector}"})}}, ""},
      {"exchange-hybrid", {{"send_connectors", L({T("${variables.a}"), I(3)})}},
       "send_connectors must contain only names"},
      // Reference entries still count toward the limit.
      {"exchange-hybrid",
       {{"send_connectors",
         Ts({"${a}", "${b}", "${c}", "${d}", "${e}", "${f}", "${g}", "${h}", "${i}", "${j}",
             "${k}", "${l}", "${m}", "${n}", "${o}", "${p}", "${q}"})}},
       "send_connectors lists more than 16 names"},
      // A reference in an option the service does not take is still refused.
      {"adfs", {{"policy", T("${variables.policy}")}}, "policy is not an option of the adfs binding"},
      {"ssrs", {{"port", T("${variables.port}")}, {"ip", T("nope")}},
       "ip must be an IP address such as 0.0.0.0"},
  };
  for (const auto& c : cases) {
    base::Status got = ValidateInputs(c.service, c.inputs, ref);
    // Reads error() only on failure and lets success stand as the empty text, so a row fails both
    // when an expected error is missing and when an unexpected one appears.
    EXPECT_EQ(got ? "" : got.error().message(), c.want) << c.service;
  }
  // Without a predicate the record is checked whole.
  EXPECT_EQ(ValidateInputs("ssrs", {{"port", T("${variables.port}")}}, nullptr).error().message(),
            "port must be a number");
}

}  // namespace
}  // namespace corvane::winsvc
