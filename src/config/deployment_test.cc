/*
 * Table-driven checks of the deployment plan rules and the password helpers. The fixture builds a
 * valid plan from small factories; a case breaks or varies part of it, and Check runs Validate on
 * the result and compares the exact message. Several cases break two rules at once, so they pin
 * which rule is reported first as well as the rules themselves. Step programs must exist on disk,
 * so SetUp creates real files before a factory names them. Separate tests look at the names
 * Validate writes back into IIS steps, and at the password helpers without the fixture.
 */
#include "config/deployment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

// A folder with one executable program and one plain file, made per test.
class DeploymentTest : public ::testing::Test {
 protected:
  // The test name in the path keeps the tests of this fixture apart, so one test's cleanup cannot
  // remove another's files.
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() /
        ("corvane-deployment-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed before TearDown may have left a folder of the same name; removing it
    // first means no old file or mode survives into this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    program_ = (dir_ / "deploy-hook").string();
    plain_ = (dir_ / "notes.txt").string();
    // The temporary stream is closed at the end of the statement, so the file exists with its
    // content before its permissions are set below.
    std::ofstream(program_) << "#!/bin/sh\nexit 0\n";
    std::ofstream(plain_) << "text\n";
    // The two files differ in what the program rule looks at: this one gets execute bits, the
    // other only read and write for the owner. Setting both modes outright makes them independent
    // of the umask.
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::permissions(plain_, fs::perms::owner_read | fs::perms::owner_write);
  }
  // GoogleTest calls this even when a fatal assertion ended the test body early, so the folder
  // goes away then too.
  void TearDown() override { fs::remove_all(dir_); }

  // The defaults give id "web", which the web server and service restart factories name as their
  // output. Tests that need several PEM outputs pass other ids and names to stay clear of the
  // duplicate rules.
  static Output Pem(std::string id = "web", std::string name = "site") {
    Output o;
    o.id = std::move(id);
    o.kind = "pem";
    o.directory = "/srv/certs";
    o.name = std::move(name);
    return o;
  }
  static Output Windows(std::string id = "store") {
    Output o;
    o.id = std::move(id);
    o.kind = "windows";
    o.store_name = "My";
    return o;
  }
  // The name is left unset on purpose: this kind is valid without one, unlike the PEM output
  // above.
  static Output Central(std::string id = "ccs") {
    Output o;
    o.id = std::move(id);
    o.kind = "centralssl";
    o.directory = "/srv/ccs";
    return o;
  }
  // Fills the fields the JKS message lists: absolute folder and keytool, a file name and a
  // lower-case alias. The keytool path is not created by the fixture, so the valid plan relies on
  // its form alone.
  static Output Jks(std::string id = "tomcat") {
    Output o;
    o.id = std::move(id);
    o.kind = "jks";
    o.directory = "/srv/tomcat";
    o.name = "keystore";
    o.keytool = "/usr/bin/keytool";
    o.alias = "tomcat";
    return o;
  }
  // Not static, because the program must be the executable file of the current test. The
  // configuration and server-root paths are only names here; the fixture does not create them.
  Installation Nginx() const {
    Installation s;
    s.kind = "nginx";
    s.program = program_;
    s.config_file = "/etc/nginx/nginx.conf";
    s.server_root = "/etc/nginx";
    s.timeout_seconds = 60;
    s.output_id = "web";
    return s;
  }
  // A step with nothing but its kind, for kinds that should be refused before other fields matter.
  static Installation Step(std::string kind) {
    Installation s;
    s.kind = std::move(kind);
    return s;
  }
  // Bound to the "store" output, since the cases expect IIS to accept only a Windows or Central
  // Certificate Store output. SNI is left unset, which is why the central store case has to turn
  // it on.
  static Installation IIS() {
    Installation s;
    s.kind = "iis";
    s.output_id = "store";
    s.site = "Default Web Site";
    s.host = "www.example.org";
    s.port = 443;
    s.ip = "*";
    return s;
  }
  // Names no output: a script step is valid without one, while a service restart is not.
  Installation Script() const {
    Installation s;
    s.kind = "script";
    s.program = program_;
    s.timeout_seconds = 30;
    s.arguments = {"--reload"};
    return s;
  }
  static Installation ServiceRestart() {
    Installation s;
    s.kind = "windows-service";
    s.service = "W3SVC";
    s.timeout_seconds = 30;
    s.output_id = "web";
    return s;
  }

  // A valid plan with one output of each family; cases change one thing.
  Deployment Plan() const {
    Deployment d;
    d.id = "plan";
    // The cases address outputs by position, so this order matters: 0 is PEM "web", 1 is Windows
    // "store", 2 is Central "ccs" and 3 is JKS "tomcat". Add new outputs at the end, or the edits
    // will hit the wrong kind.
    d.outputs = {Pem(), Windows(), Central(), Jks()};
    return d;
  }

  // One row of a table. The edit receives a fresh valid plan, so rows do not depend on each other
  // or on their order.
  struct Case {
    std::string name;
    std::function<void(Deployment&)> edit;
    std::string want;  // empty: valid
  };

  // Uses only non-fatal assertions, so one failing row does not hide the rows after it; the row
  // name in the output tells which one failed.
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      Deployment d = Plan();
      c.edit(d);
      // Validate takes the plan by reference and may rewrite it, which is why each row works on
      // its own copy.
      base::Status status = Validate(d);
      if (c.want.empty()) {
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a successful status.
        EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().message();
      } else if (status) {
        ADD_FAILURE() << c.name << ": passed, want " << c.want;
      } else {
        // Compares the whole text, so rewording a message in the validator means changing the
        // tables here as well.
        EXPECT_EQ(status.error().message(), c.want) << c.name;
      }
    }
  }

  // Set in SetUp and read by the factories that need a program, so the lambdas calling those
  // capture `this`.
  fs::path dir_;
  std::string program_;
  std::string plain_;
};

// A plan is either a set of outputs or a lone absolute directory. The count limits are tried on
// both sides, 16 and 17 outputs, 32 and 33 installations, and the last row uses 17 blank outputs
// to show that the limit is reported before the faults of a single output.
TEST_F(DeploymentTest, PlanShape) {
  const std::string legacy =
      "select storage destinations, or an absolute legacy generation directory";
  Check({
      {"valid plan", [](Deployment&) {}, ""},
      {"legacy directory alone",
       [](Deployment& d) {
         d.outputs.clear();
         d.directory = "/var/lib/certs";
       },
       ""},
      {"nothing at all", [](Deployment& d) { d.outputs.clear(); }, legacy},
      {"relative legacy directory",
       [](Deployment& d) {
         d.outputs.clear();
         d.directory = "var/lib/certs";
       },
       legacy},
      {"drive letter is not absolute here",
       [](Deployment& d) {
         // A drive path counts as relative on the host this suite is written for, so the expected
         // result depends on the host's path rules.
         d.outputs.clear();
         d.directory = "C:\\certs";
       },
       legacy},
      {"legacy directory with an installation",
       [this](Deployment& d) {
         d.outputs.clear();
         d.directory = "/var/lib/certs";
         // The script step is valid by itself, so the refusal comes from combining it with a
         // legacy directory and no outputs.
         d.installations = {Script()};
       },
       legacy},
      {"directory and outputs", [](Deployment& d) { d.directory = "/var/lib/certs"; },
       "generation directory and storage outputs cannot be combined"},
      {"17 outputs",
       [](Deployment& d) {
         d.outputs.clear();
         // Ids and names are numbered, o0/n0 to o16/n16, so that neither duplicate rule can be
         // what rejects the plan.
         for (int i = 0; i < 17; ++i)
           d.outputs.push_back(Pem("o" + std::to_string(i), "n" + std::to_string(i)));
       },
       "too many storage or installation steps"},
      {"16 outputs",
       [](Deployment& d) {
         d.outputs.clear();
         // The same construction with one output fewer, o0 to o15, must pass, which shows that the
         // limit includes 16.
         for (int i = 0; i < 16; ++i)
           d.outputs.push_back(Pem("o" + std::to_string(i), "n" + std::to_string(i)));
       },
       ""},
      {"33 installations", [this](Deployment& d) { d.installations.assign(33, Script()); },
       "too many storage or installation steps"},
      {"32 installations", [this](Deployment& d) { d.installations.assign(32, Script()); }, ""},
      {"limits before output rules", [](Deployment& d) { d.outputs.assign(17, Output{}); },
       "too many storage or installation steps"},
  });
}

// Edits pick an output by its position in Plan. Rows that need a second file output overwrite
// position 1, the Windows store; that is fine here because these plans have no installation
// referring to "store".
TEST_F(DeploymentTest, Outputs) {
  const std::string windows_paths = "Windows store cannot specify file paths";
  const std::string backup =
      "backup directory must be absolute and different from the storage directory";
  const std::string jks =
      "JKS output requires an absolute directory and keytool path, plus a safe filename and "
      "simple alias";
  Check({
      {"invalid id", [](Deployment& d) { d.outputs[0].id = "Web"; }, "invalid output ID"},
      {"empty id", [](Deployment& d) { d.outputs[0].id = ""; }, "invalid output ID"},
      {"duplicate id", [](Deployment& d) { d.outputs[1].id = "web"; }, "duplicate output ID"},
      {"id before kind",
       [](Deployment& d) {
         // Both fields are invalid; the id message must win.
         d.outputs[0].id = "-x";
         d.outputs[0].kind = "zip";
       },
       "invalid output ID"},
      {"unknown kind", [](Deployment& d) { d.outputs[0].kind = "zip"; },
       "unsupported storage destination"},
      {"kind is exact", [](Deployment& d) { d.outputs[0].kind = "PEM"; },
       "unsupported storage destination"},
      // windows
      {"store WebHosting any case", [](Deployment& d) { d.outputs[1].store_name = "webhosting"; },
       ""},
      {"store Root", [](Deployment& d) { d.outputs[1].store_name = "Root"; },
       "choose the My or WebHosting certificate store; trust, system-managed, and custom stores "
       "are not deployment destinations"},
      {"store rule first",
       [](Deployment& d) {
         // An empty store name and a forbidden path together: the store rule is reported before
         // the path rule.
         d.outputs[1].store_name = "";
         d.outputs[1].directory = "/x";
       },
       "choose the My or WebHosting certificate store; trust, system-managed, and custom stores "
       "are not deployment destinations"},
      {"store with directory", [](Deployment& d) { d.outputs[1].directory = "/x"; }, windows_paths},
      {"store with name", [](Deployment& d) { d.outputs[1].name = "x"; }, windows_paths},
      {"store with backup", [](Deployment& d) { d.outputs[1].backup_directory = "/x"; },
       windows_paths},
      {"store with unencrypted key", [](Deployment& d) { d.outputs[1].unencrypted_key = true; },
       windows_paths},
      {"store exportable", [](Deployment& d) { d.outputs[1].exportable = true; }, ""},
      // file outputs
      {"relative folder", [](Deployment& d) { d.outputs[0].directory = "certs"; },
       "file output folder \"certs\" must be an absolute path"},
      {"folder quoted with escapes", [](Deployment& d) { d.outputs[0].directory = "c\"\t"; },
       "file output folder \"c\\\"\\t\" must be an absolute path"},
      {"folder before name",
       [](Deployment& d) {
         // Both the folder and the name are unacceptable here, and the folder is the one reported.
         d.outputs[0].directory = "";
         d.outputs[0].name = "con";
       },
       "file output folder \"\" must be an absolute path"},
      {"bad file name", [](Deployment& d) { d.outputs[0].name = "site.pem"; },
       "file name \"site.pem\" is not allowed: use letters, digits, '.', '-' and '_', starting "
       "with a letter or digit (no spaces, no Windows device name such as CON, and no extension "
       "such as .pem: the agent adds it)"},
      {"centralssl without name", [](Deployment& d) { d.outputs[2].name = ""; }, ""},
      {"same folder and name",
       [](Deployment& d) {
         // Same name as output 0 but a new id, so only the path can clash. The doubled slash and
         // the "." must be folded away for "/srv//certs/./" to equal "/srv/certs".
         d.outputs[1] = Pem("web2");
         d.outputs[1].directory = "/srv//certs/./";
       },
       "duplicate output path"},
      {"same folder after ..",
       [](Deployment& d) {
         // The ".." cancels "other", which leaves "/srv/certs" again; comparing the raw strings
         // would miss this duplicate.
         d.outputs[1] = Pem("web2");
         d.outputs[1].directory = "/srv/other/../certs";
       },
       "duplicate output path"},
      // Paths on this host compare case-sensitively: these are two files.
      {"names differing in case", [](Deployment& d) { d.outputs[1] = Pem("web2", "SITE"); }, ""},
      {"same name other kind",
       [](Deployment& d) {
         // Folder and name equal those of output 0, yet the plan is valid: the kind is part of
         // what makes two outputs collide.
         d.outputs[1] = Pem("web2");
         d.outputs[1].kind = "der";
       },
       ""},
      {"backup relative", [](Deployment& d) { d.outputs[0].backup_directory = "backup"; }, backup},
      {"backup same folder", [](Deployment& d) { d.outputs[0].backup_directory = "/srv/certs/"; },
       backup},
      {"backup elsewhere", [](Deployment& d) { d.outputs[0].backup_directory = "/srv/backup"; },
       ""},
      {"pfx exportable",
       [](Deployment& d) {
         // PFX is a file output, so the exportable option of a Windows store does not apply
         // although the format can hold a key.
         d.outputs[0].kind = "pfx";
         d.outputs[0].exportable = true;
       },
       "Windows key options apply only to Windows stores"},
      {"pem with store name", [](Deployment& d) { d.outputs[0].store_name = "My"; },
       "Windows key options apply only to Windows stores"},
      {"pem with keytool", [](Deployment& d) { d.outputs[0].keytool = "/usr/bin/keytool"; },
       "Java keystore options apply only to JKS outputs"},
      {"der with alias",
       [](Deployment& d) {
         // An alias alone is enough to trigger the keystore message; the keytool stays empty.
         d.outputs[0].kind = "der";
         d.outputs[0].alias = "a";
       },
       "Java keystore options apply only to JKS outputs"},
      {"pem unencrypted", [](Deployment& d) { d.outputs[0].unencrypted_key = true; }, ""},
      {"crtkey unencrypted",
       [](Deployment& d) {
         // Together with the PEM row above, this covers the two kinds for which
         // OutputAllowsUnencryptedKey is true.
         d.outputs[0].kind = "crtkey";
         d.outputs[0].unencrypted_key = true;
       },
       ""},
      {"p12 unencrypted",
       [](Deployment& d) {
         // P12 needs a password secret, but it is not a kind that may drop it, so the flag is an
         // error here and is not silently ignored.
         d.outputs[0].kind = "p12";
         d.outputs[0].unencrypted_key = true;
       },
       "an unencrypted private key is available only for PEM and CRT/KEY outputs"},
      // jks
      {"jks alias upper case", [](Deployment& d) { d.outputs[3].alias = "Tomcat"; }, jks},
      {"jks relative keytool", [](Deployment& d) { d.outputs[3].keytool = "keytool"; }, jks},
      {"jks relative folder", [](Deployment& d) { d.outputs[3].directory = "tomcat"; }, jks},
      {"jks name with .", [](Deployment& d) { d.outputs[3].name = "store."; }, jks},
      {"jks name with inner space", [](Deployment& d) { d.outputs[3].name = "my store"; }, ""},
      {"jks exportable", [](Deployment& d) { d.outputs[3].exportable = true; },
       "unsupported option on JKS output"},
      {"jks backup", [](Deployment& d) { d.outputs[3].backup_directory = "/b"; },
       "unsupported option on JKS output"},
      {"jks store name", [](Deployment& d) { d.outputs[3].store_name = "My"; },
       "unsupported option on JKS output"},
      {"jks unencrypted", [](Deployment& d) { d.outputs[3].unencrypted_key = true; },
       "unsupported option on JKS output"},
  });
}

// The limits are inclusive: 16 readers and 256 bytes pass, 17 and 257 do not. The string holding a
// NUL is built with an explicit length of 3, since otherwise it would end at the NUL and become
// the valid name "a".
TEST_F(DeploymentTest, ReadPrincipals) {
  Check({
      {"16 readers", [](Deployment& d) { d.outputs[0].read_principals.assign(16, "IIS_IUSRS"); },
       ""},
      {"17 readers", [](Deployment& d) { d.outputs[0].read_principals.assign(17, "IIS_IUSRS"); },
       "private key reader limit"},
      {"blank reader", [](Deployment& d) { d.outputs[0].read_principals = {" \t"}; },
       "invalid private key reader"},
      {"256 bytes", [](Deployment& d) { d.outputs[0].read_principals = {std::string(256, 'a')}; },
       ""},
      {"257 bytes", [](Deployment& d) { d.outputs[0].read_principals = {std::string(257, 'a')}; },
       "invalid private key reader"},
      {"line break", [](Deployment& d) { d.outputs[0].read_principals = {"a\nb"}; },
       "invalid private key reader"},
      {"carriage return", [](Deployment& d) { d.outputs[0].read_principals = {"a\rb"}; },
       "invalid private key reader"},
      {"NUL", [](Deployment& d) { d.outputs[0].read_principals = {std::string("a\0b", 3)}; },
       "invalid private key reader"},
      {"kind rules before readers",
       [](Deployment& d) {
         // One reader too many and a keystore option on a PEM output: the option rules of the kind
         // are reported first.
         d.outputs[0].read_principals.assign(17, "x");
         d.outputs[0].keytool = "/k";
       },
       "Java keystore options apply only to JKS outputs"},
      {"readers of the first output before the second output",
       [](Deployment& d) {
         // The first output fails in its last group of rules and the second in its first, the id.
         // Reporting the reader shows that one output is checked completely before the next
         // begins.
         d.outputs[0].read_principals = {""};
         d.outputs[1].id = "Bad";
       },
       "invalid private key reader"},
  });
}

// Starts from a valid nginx step. Faults in paths or timeout share one message, while the program
// file, the output kind and the Apache service each have their own.
TEST_F(DeploymentTest, WebServerSteps) {
  const std::string shape =
      "web server installation requires absolute executable, configuration and server-root "
      "paths, and a 1–600 second timeout";
  Check({
      {"nginx", [this](Deployment& d) { d.installations = {Nginx()}; }, ""},
      {"relative config",
       [this](Deployment& d) {
         d.installations = {Nginx()};
         d.installations[0].config_file = "nginx.conf";
       },
       shape},
      {"relative root",
       [this](Deployment& d) {
         d.installations = {Nginx()};
         // An empty root is treated like a relative one.
         d.installations[0].server_root = "";
       },
       shape},
      {"relative program",
       [this](Deployment& d) {
         d.installations = {Nginx()};
         d.installations[0].program = "nginx";
       },
       shape},
      {"timeout 0",
       [this](Deployment& d) {
         d.installations = {Nginx()};
         d.installations[0].timeout_seconds = 0;
       },
       shape},
      {"timeout 601",
       [this](Deployment& d) {
         d.installations = {Nginx()};
         // The accepted range is 1 to 600 seconds with both ends included; 0 and 601 lie just
         // outside it, and 600 is tried below.
         d.installations[0].timeout_seconds = 601;
       },
       shape},
      {"timeout 600",
       [this](Deployment& d) {
         d.installations = {Nginx()};
         d.installations[0].timeout_seconds = 600;
       },
       ""},
      {"program not executable",
       [this](Deployment& d) {
         d.installations = {Nginx()};
         // The path is absolute, so it gets past the shape rule and fails because the file has no
         // execute bit.
         d.installations[0].program = plain_;
       },
       "web server executable must be .exe on Windows"},
      {"program missing",
       [this](Deployment& d) {
         d.installations = {Nginx()};
         // On this host the ".exe" ending does not help: the file itself must exist.
         d.installations[0].program = (dir_ / "nginx.exe").string();
       },
       "web server executable must be .exe on Windows"},
      {"program is a folder",
       [this](Deployment& d) {
         d.installations = {Nginx()};
         // Folders normally carry execute bits too, so a permission test alone would let this
         // through; the program must also be a regular file.
         d.installations[0].program = dir_.string();
       },
       "web server executable must be .exe on Windows"},
      {"needs a pem output",
       [this](Deployment& d) {
         d.installations = {Nginx()};
         // The output exists but is a Windows store; the next row names an id that does not exist
         // and expects the same message.
         d.installations[0].output_id = "store";
       },
       "web server installation requires PEM output"},
      {"unknown output",
       [this](Deployment& d) {
         d.installations = {Nginx()};
         d.installations[0].output_id = "missing";
       },
       "web server installation requires PEM output"},
      {"apache needs a service",
       [this](Deployment& d) {
         d.installations = {Nginx()};
         // The rest of the nginx step is valid for Apache as well, so the missing service is the
         // only fault.
         d.installations[0].kind = "apache";
       },
       "select the Apache Windows service"},
      {"apache",
       [this](Deployment& d) {
         d.installations = {Nginx()};
         d.installations[0].kind = "apache";
         d.installations[0].service = "Apache2.4";
       },
       ""},
  });
}

// Covers both step kinds in one table, since each has a timeout of 1 to 600 seconds. A restart
// also needs a service and an output of whatever kind; a script needs an executable program and
// acceptable arguments.
TEST_F(DeploymentTest, ServiceRestartAndScriptSteps) {
  const std::string restart =
      "service restart requires Windows, a service name and a 1–600 second timeout";
  const std::string script =
      "installation program requires an absolute path and 1–600 second timeout";
  Check({
      {"restart", [](Deployment& d) { d.installations = {ServiceRestart()}; }, ""},
      {"restart on any output kind",
       [](Deployment& d) {
         d.installations = {ServiceRestart()};
         // JKS instead of PEM: a restart needs an existing output but does not care about its
         // kind.
         d.installations[0].output_id = "tomcat";
       },
       ""},
      {"restart without service",
       [](Deployment& d) {
         d.installations = {ServiceRestart()};
         d.installations[0].service = "";
       },
       restart},
      {"restart timeout 0",
       [](Deployment& d) {
         d.installations = {ServiceRestart()};
         d.installations[0].timeout_seconds = 0;
       },
       restart},
      {"restart without output",
       [](Deployment& d) {
         d.installations = {ServiceRestart()};
         // A missing output has its own message, separate from the one for service and timeout.
         d.installations[0].output_id = "";
       },
       "service restart requires a storage output"},
      {"script", [this](Deployment& d) { d.installations = {Script()}; }, ""},
      {"script relative",
       [this](Deployment& d) {
         d.installations = {Script()};
         // Relative and not present on disk; the path rule must answer before the file is looked
         // at.
         d.installations[0].program = "hook.ps1";
       },
       script},
      {"script 33 arguments",
       [this](Deployment& d) {
         d.installations = {Script()};
         // The argument count is reported with the path and timeout message, although that text
         // does not mention arguments. 32 is the largest count accepted.
         d.installations[0].arguments.assign(33, "a");
       },
       script},
      {"script 32 arguments",
       [this](Deployment& d) {
         d.installations = {Script()};
         d.installations[0].arguments.assign(32, "a");
       },
       ""},
      {"script timeout 601",
       [this](Deployment& d) {
         d.installations = {Script()};
         d.installations[0].timeout_seconds = 601;
       },
       script},
      {"script not executable",
       [this](Deployment& d) {
         d.installations = {Script()};
         d.installations[0].program = plain_;
       },
       "Windows installation programs must be .exe or .ps1"},
      {"program rule before arguments",
       [this](Deployment& d) {
         // The program is not executable and the argument holds a line break; the program is
         // reported.
         d.installations = {Script()};
         d.installations[0].program = plain_;
         d.installations[0].arguments = {"a\nb"};
       },
       "Windows installation programs must be .exe or .ps1"},
      {"argument 4096 bytes",
       [this](Deployment& d) {
         d.installations = {Script()};
         // The length limit is per argument and inclusive: 4096 bytes pass, 4097 fail.
         d.installations[0].arguments = {std::string(4096, 'a')};
       },
       ""},
      {"argument 4097 bytes",
       [this](Deployment& d) {
         d.installations = {Script()};
         d.installations[0].arguments = {std::string(4097, 'a')};
       },
       "invalid installation argument"},
      {"argument with CR",
       [this](Deployment& d) {
         d.installations = {Script()};
         d.installations[0].arguments = {"a\rb"};
       },
       "invalid installation argument"},
      {"argument with NUL",
       [this](Deployment& d) {
         d.installations = {Script()};
         // The explicit length keeps the NUL inside the string; without it the argument would be
         // just "a".
         d.installations[0].arguments = {std::string("a\0b", 3)};
       },
       "invalid installation argument"},
      {"unknown step", [](Deployment& d) { d.installations = {Step("reboot")}; },
       "unsupported installation step"},
      {"steps in order",
       [this](Deployment& d) {
         // The script is valid, the second step has an unknown kind and the third lacks its
         // service. The error must be that of the second, so steps are checked in list order and
         // checking stops at the first fault.
         d.installations = {Script(), Step("reboot"), ServiceRestart()};
         d.installations[2].service = "";
       },
       "unsupported installation step"},
  });
}

TEST_F(DeploymentTest, IISSteps) {
  const std::string binding = "IIS requires a site, canonical hostname and valid port";
  // Turns an edit of one step into an edit of a plan: it installs the valid IIS step, then applies
  // the change. The returned lambda holds its own copy of `edit`, because it is called by Check
  // long after this call has returned.
  auto iis = [](std::function<void(Installation&)> edit) {
    return [edit](Deployment& d) {
      d.installations = {IIS()};
      edit(d.installations[0]);
    };
  };
  Check({
      {"iis", iis([](Installation&) {}), ""},
      {"on a pem output", iis([](Installation& s) { s.output_id = "web"; }),
       "IIS requires a Windows or Central Certificate Store output"},
      {"output before binding", iis([](Installation& s) {
         // No output and a bad port at once: the output is looked at before the binding.
         s.output_id = "";
         s.port = 0;
       }),
       "IIS requires a Windows or Central Certificate Store output"},
      {"wildcard host", iis([](Installation& s) { s.host = "*.example.org"; }), ""},
      {"single-label host", iis([](Installation& s) { s.host = "localhost"; }), binding},
      {"empty host", iis([](Installation& s) { s.host = ""; }), binding},
      {"no site", iis([](Installation& s) { s.site = " "; }), binding},
      {"site id alone", iis([](Installation& s) {
         // A numeric site id can stand in for the name; with neither, the "no site" row above
         // fails.
         s.site = "";
         s.site_id = 2;
       }),
       ""},
      {"port 0", iis([](Installation& s) { s.port = 0; }), binding},
      {"port 65536", iis([](Installation& s) { s.port = 65536; }), binding},
      {"port 65535", iis([](Installation& s) { s.port = 65535; }), ""},
      {"ip empty", iis([](Installation& s) { s.ip = ""; }), "IIS IP must be * or a literal IP"},
      {"ip host name", iis([](Installation& s) { s.ip = "www"; }),
       "IIS IP must be * or a literal IP"},
      {"ip with zone", iis([](Installation& s) { s.ip = "fe80::1%2"; }),
       "IIS IP must be * or a literal IP"},
      {"ipv4", iis([](Installation& s) { s.ip = "127.0.0.1"; }), ""},
      {"ipv6", iis([](Installation& s) { s.ip = "::1"; }), ""},
      {"central store without SNI", iis([](Installation& s) { s.output_id = "ccs"; }),
       "Central Certificate Store bindings require SNI"},
      {"central store with SNI", iis([](Installation& s) {
         // The output and the SNI flag change together, because the row above shows that the
         // central store is refused without it.
         s.output_id = "ccs";
         s.sni = true;
       }),
       ""},
  });
}

// Checks the names left in the plan after Validate, which Check cannot see because it compares
// only the status.
TEST_F(DeploymentTest, IISWriteBack) {
  struct WriteBack {
    std::string site;
    int64_t site_id;
    std::string host;
    std::string want_site;
    std::string want_host;
  };
  // The first row loses spaces, capitals and the trailing dot of its host, the second keeps its
  // wildcard label, and the third turns a non-ASCII label into its "xn--" form while the site
  // stays empty beside id 7.
  const std::vector<WriteBack> cases = {
      {"  Default Web Site \t", 0, " WWW.Example.ORG. ", "Default Web Site", "www.example.org"},
      {"  Shop  ", 3, "*.Example.org", "Shop", "*.example.org"},
      {"", 7, "bücher.example", "", "xn--bcher-kva.example"},
  };
  for (const WriteBack& c : cases) {
    Deployment d = Plan();
    d.installations = {IIS()};
    d.installations[0].site = c.site;
    d.installations[0].site_id = c.site_id;
    d.installations[0].host = c.host;
    // Fatal, since comparing the names makes no sense if the plan was refused.
    ASSERT_TRUE(Validate(d).has_value()) << c.host;
    EXPECT_EQ(d.installations[0].site, c.want_site);
    EXPECT_EQ(d.installations[0].host, c.want_host);
  }

  // The names are written back as soon as the binding rule passes, before the address rule.
  Deployment d = Plan();
  // Breaks only the IP address, which is checked after site, host and port; the lower-case host
  // then proves that the rewrite had already happened when Validate failed.
  d.installations = {IIS()};
  d.installations[0].host = "WWW.example.org";
  d.installations[0].ip = "";
  ASSERT_FALSE(Validate(d).has_value());
  EXPECT_EQ(d.installations[0].host, "www.example.org");

  // A failing binding rule leaves the step as it was.
  d = Plan();
  d.installations = {IIS()};
  d.installations[0].host = "WWW.example.org";
  // The host could be normalised, but the port breaks the same rule, so neither name may be
  // stored. This keeps a refused binding from being half rewritten.
  d.installations[0].port = 0;
  ASSERT_FALSE(Validate(d).has_value());
  EXPECT_EQ(d.installations[0].host, "WWW.example.org");
}

// Calls the three helpers directly with bare outputs. The unencrypted flag matters only when the
// kind both needs a password and allows a plain key: "pem" with the flag needs none, whereas "pfx"
// with the flag still does.
TEST(OutputPasswordTest, KindsAndUnencryptedKeys) {
  struct Case {
    std::string kind;
    bool unencrypted;
    bool requires_kind;
    bool allows_unencrypted;
    bool requires_password;
  };
  const std::vector<Case> cases = {
      {"pem", false, true, true, true},        {"pem", true, true, true, false},
      {"crtkey", true, true, true, false},     {"crtkey", false, true, true, true},
      {"pfx", true, true, false, true},        {"p12", false, true, false, true},
      {"jks", false, true, false, true},       {"centralssl", false, true, false, true},
      {"der", false, false, false, false},     {"p7b", true, false, false, false},
      {"windows", false, false, false, false},
  };
  for (const Case& c : cases) {
    Output o;
    o.kind = c.kind;
    o.unencrypted_key = c.unencrypted;
    EXPECT_EQ(OutputRequiresPassword(c.kind), c.requires_kind) << c.kind;
    EXPECT_EQ(OutputAllowsUnencryptedKey(c.kind), c.allows_unencrypted) << c.kind;
    EXPECT_EQ(RequiresPassword(o), c.requires_password) << c.kind << " " << c.unencrypted;
  }
}

}  // namespace
}  // namespace corvane::config
