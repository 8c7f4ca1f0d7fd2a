/*
 * Pins down the JSON form of the configuration: which keys are written, in what order, and what
 * the strict reader accepts or refuses. A large sample document is decoded and encoded again, and
 * its text must return unchanged; smaller tests build records by hand to show what is written for
 * empty members. The remaining tests feed short inputs to DecodeStrict and compare values or exact
 * error messages. The tests share only the constant sample text, so they can run in any order.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::config {
namespace {

// Every record and every field of the document, in the form the service writes it.
const char kFull[] = R"({
  "version": 2,
  "revision": 18446744073709551615,
  "api_base": "https://api.example.com",
  "policy_organization_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "tenant_branding_override": true,
  "scan_interval_hours": 24,
  "managed_check_interval_minutes": 30,
  "renewal_check_interval_minutes": 720,
  "post_install_recheck": false,
  "accounts": [
    {
      "id": "le",
      "name": "Let's Encrypt",
      "directory": "https://acme.example.org/directory",
      "email": "ops@example.com",
      "terms_agreed": true,
      "eab_key_id": "kid-1",
      "source": "platform"
    }
  ],
  "delegations": [
    {
      "id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
      "domain": "example.com",
      "api_base": "https://dns.example.net",
      "cname_target": "x1.acme.example.net"
    }
  ],
  "certificates": [
    {
      "id": "web",
      "friendly_name": "Web \u0026 mail",
      "issuer": "private-ca",
      "private_ca": {
        "api_base": "https://api.example.com",
        "ca_id": "9b2c1f4e-3a5d-4e6f-8a7b-1c2d3e4f5a6b",
        "ca_fingerprint_sha256": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
        "validity_days": 90,
        "ip_addresses": [
          "10.0.0.1",
          "::1"
        ],
        "renew_before_days": 30,
        "profile": "both"
      },
      "account_id": "le",
      "domains": [
        "example.com",
        "*.example.com"
      ],
      "key_type": "ec256",
      "profile": "tlsserver",
      "preferred_chain": "ISRG Root X1",
      "omit_common_name": true,
      "challenge": {
        "type": "http-01",
        "mode": "standalone",
        "webroot_path": "/srv/www",
        "bind_address": "127.0.0.1",
        "port": 8080
      },
      "deployment_id": "legacy",
      "deployment_ids": [
        "plan-a",
        "plan-b"
      ],
      "workflow_id": "wf",
      "enabled": true
    }
  ],
  "deployments": [
    {
      "id": "plan-a",
      "directory": "/var/certs",
      "outputs": [
        {
          "id": "out",
          "kind": "jks",
          "directory": "/etc/keystores",
          "name": "site",
          "store_name": "WebHosting",
          "exportable": true,
          "read_principals": [
            "NETWORK SERVICE"
          ],
          "backup_directory": "/var/backup",
          "keytool": "/usr/bin/keytool",
          "alias": "tomcat",
          "unencrypted_key": true
        }
      ],
      "installations": [
        {
          "service": "nginx",
          "config_file": "/etc/nginx/nginx.conf",
          "server_root": "/etc/nginx",
          "kind": "script",
          "output_id": "out",
          "site_id": 3,
          "site": "Default Web Site",
          "host": "www.example.com",
          "port": 443,
          "ip": "*",
          "sni": true,
          "create_binding": true,
          "replace_shared_binding": true,
          "program": "/usr/local/bin/reload",
          "arguments": [
            "--quiet",
            "a b"
          ],
          "timeout_seconds": 120
        }
      ]
    }
  ],
  "workflows": [
    {
      "schema_version": 1,
      "id": "wf",
      "name": "Deploy",
      "description": "Deploys to the load balancer",
      "version": 3,
      "platforms": [
        "windows",
        "linux"
      ],
      "variables": {
        "zeta": 1.10,
        "alpha": [
          1e2,
          -0,
          123456789012345678901234567890
        ],
        "nested": {
          "b": null,
          "a": true
        },
        "text": "\u003cvalue\u003e"
      },
      "secret_refs": [
        "api_token"
      ],
      "template": {
        "id": "f5-bigip",
        "version": "1.2.0"
      },
      "vendor_managed": true,
      "steps": [
        {
          "id": "upload",
          "name": "Upload",
          "action": "bigip.upload",
          "action_version": 2,
          "with": {
            "partition": "Common",
            "retries": 3.0
          },
          "when": {
            "operator": "equals",
            "left": "${vars.env}",
            "right": {
              "k": [
                1,
                "2"
              ]
            }
          },
          "failure": {
            "mode": "rollback",
            "retries": 2,
            "retry_delay_seconds": 10,
            "backoff": true
          },
          "timeout_seconds": 300
        }
      ],
      "deployment_window": {
        "days": [
          "saturday"
        ],
        "start": "01:00",
        "end": "05:00",
        "timezone": "Europe/Berlin",
        "expiry_margin_hours": 48
      },
      "report_step_output": false
    }
  ],
  "monitors": [
    {
      "id": "mon",
      "host": "www.example.com",
      "port": 443,
      "notes": "front door",
      "enabled": true
    }
  ],
  "files": [
    "/etc/ssl/legacy.pem"
  ],
  "file_monitors": [
    {
      "id": "fm",
      "path": "/etc/ssl/site.jks",
      "notes": "tomcat",
      "enabled": true,
      "keytool": "/usr/bin/keytool",
      "alias": "tomcat"
    }
  ],
  "crl_monitors": [
    {
      "id": "crl",
      "source": "http://crl.example.com/root.crl",
      "notes": "root CA",
      "enabled": false
    }
  ],
  "stores": [
    {
      "id": "my",
      "location": "LocalMachine",
      "name": "My",
      "template": "WebServer",
      "names": [
        "*.example.com"
      ],
      "notes": [
        {
          "pattern": "*.example.com",
          "notes": "wildcards"
        }
      ],
      "enabled": true
    }
  ],
  "template_monitoring": false,
  "managed_checks": true,
  "normal_log_days": 120,
  "debug_log_days": 30,
  "updates": {
    "enabled": true,
    "auto_install": false,
    "check_interval_hours": 24
  },
  "store_purge": {
    "enabled": true,
    "interval_hours": 24,
    "retain_days": 0,
    "retain_generations": 2
  },
  "dashboard_assignments": {
    "auto_apply": true,
    "organization_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "api_base": "https://api.example.com"
  },
  "renewal_windows": [
    {
      "day": "sunday",
      "start": "02:00",
      "end": "04:30"
    }
  ],
  "deployment_window": {
    "days": [
      "monday",
      "tuesday"
    ],
    "start": "22:00",
    "end": "02:00",
    "timezone": "UTC",
    "expiry_margin_hours": 72
  },
  "report_step_output": false,
  "remote_credentials": "accept"
})";

// The sample sets the optional keys to non-empty values, because an empty one would be dropped on
// writing and break the comparison. A new key belongs in the sample too, at the position its table
// gives it, or this test does not cover it.
TEST(ConfigTest, FullDocumentReadsAndWritesBackByteForByte) {
  base::Result<Config> config = DecodeStrict(kFull);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  // Comparing the text catches what member checks would miss: a swapped pair of table entries, a
  // Field turned into Optional around a false or 0, or a change in indentation. The sample has no
  // newline after its last brace, so the encoder must not add one.
  EXPECT_EQ(EncodeIndented(*config), kFull);

  const Config& c = *config;
  // The largest unsigned 64-bit value shows that revision passes through neither a signed integer
  // nor a double, both of which would fail to hold 18446744073709551615 exactly.
  EXPECT_EQ(c.revision, UINT64_MAX);
  // Comparing an optional with false succeeds only if it holds a value, so this also proves that
  // the key was seen; an absent key would give nullopt, which is not equal to false.
  EXPECT_EQ(c.post_install_recheck, false);
  ASSERT_EQ(c.certificates.size(), 1u);
  EXPECT_EQ(c.certificates[0].friendly_name, "Web & mail");
  ASSERT_TRUE(c.certificates[0].private_ca.has_value());
  EXPECT_EQ(c.certificates[0].private_ca->ip_addresses.size(), 2u);
  ASSERT_TRUE(c.certificates[0].challenge.has_value());
  EXPECT_EQ(c.certificates[0].challenge->port, 8080);
  ASSERT_EQ(c.workflows.size(), 1u);
  const Workflow& wf = c.workflows[0];
  // template_ref, op and template_name are the members whose names differ from their keys
  // "template" and "operator", so the checks here confirm that each key reaches the right member.
  ASSERT_TRUE(wf.template_ref.has_value());
  EXPECT_EQ(wf.template_ref->id, "f5-bigip");
  EXPECT_EQ(wf.steps[0].when->op, "equals");
  EXPECT_EQ(wf.steps[0].failure.mode, "rollback");
  EXPECT_EQ(c.stores[0].template_name, "WebServer");
  EXPECT_EQ(c.stores[0].notes[0].notes, "wildcards");
  ASSERT_TRUE(c.store_purge.has_value());
  EXPECT_EQ(c.store_purge->retain_generations, 2);
  EXPECT_EQ(c.remote_credentials, "accept");
}

// variables, with and the operands of a condition hold arbitrary JSON that the service must pass
// on as written. Numbers keep their source text and members keep their order, without conversion
// to a numeric type or sorting.
TEST(ConfigTest, FreeValuesKeepTheirExactText) {
  base::Result<Config> config = DecodeStrict(kFull);
  ASSERT_TRUE(config.has_value());
  const json::Object& vars = config->workflows[0].variables;
  ASSERT_EQ(vars.size(), 4u);
  EXPECT_EQ(vars.members()[0].key, "zeta");
  // zeta comes before alpha, so a container sorted by key would fail here. A conversion to double
  // would also lose the trailing zero and give 1.1.
  EXPECT_EQ(vars.members()[0].value.text(), "1.10");
  const json::Value* alpha = vars.Find("alpha");
  ASSERT_NE(alpha, nullptr);
  // Each item would change if parsed as a number and printed again: 1e2 could become 100, -0 could
  // lose its sign, and the 30-digit integer exceeds 64 bits and the precision of a double.
  EXPECT_EQ(alpha->items()[0].text(), "1e2");
  EXPECT_EQ(alpha->items()[1].text(), "-0");
  EXPECT_EQ(alpha->items()[2].text(), "123456789012345678901234567890");
  EXPECT_EQ(vars.Find("nested")->object().members()[0].key, "b");
  // A null inside a free object stays a member with a null value. Only a null bound to an Optional
  // key of a record, like the operands of Condition, is left out.
  EXPECT_TRUE(vars.Find("nested")->Find("b")->is_null());
  EXPECT_EQ(config->workflows[0].steps[0].with.Find("retries")->text(), "3.0");
  EXPECT_TRUE(config->workflows[0].steps[0].when->right.is_object());
}

// The failure key must stay even though the policy itself has nothing to write. The step is
// checked alone in compact form and then inside a whole document, where nesting and indentation
// come into play.
TEST(ConfigTest, StepWithoutFailurePolicyWritesAnEmptyObject) {
  WorkflowStep step;
  step.id = "s";
  step.action = "file.write";
  step.action_version = 1;
  EXPECT_EQ(json::Marshal(step),
            R"({"id":"s","action":"file.write","action_version":1,"failure":{}})");
  Workflow wf;
  wf.steps.push_back(step);
  Config config;
  config.workflows.push_back(wf);
  std::string text = EncodeIndented(config);
  // The ten spaces follow from the depth: two for the document's keys, four for a workflow, six
  // for its keys, eight for a step and ten for the step's keys. A newline directly after {} shows
  // that failure is the last key, as the unset timeout_seconds is not written.
  EXPECT_NE(text.find("          \"failure\": {}\n"), std::string::npos) << text;
}

// Each case runs one state through reading and writing: absent gives nullopt and no key, while
// false and true give a value and a key. A plain bool could not separate the first two.
TEST(ConfigTest, TriStatesDistinguishAbsentFromFalse) {
  struct Case {
    std::string input;
    std::optional<bool> want;
  };
  for (
      const Case& c : std::vector<Case>{
          {"{}", std::nullopt},
          {R"({"post_install_recheck":false,"template_monitoring":false,"report_step_output":false})",
           false},
          {R"({"post_install_recheck":true,"template_monitoring":true,"report_step_output":true})",
           true},
      }) {
    base::Result<Config> config = DecodeStrict(c.input);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    // The three keys are bound separately, so each is checked; one of them declared as a plain
    // bool would read "{}" as false and fail the first case.
    EXPECT_EQ(config->post_install_recheck, c.want) << c.input;
    EXPECT_EQ(config->template_monitoring, c.want) << c.input;
    EXPECT_EQ(config->report_step_output, c.want) << c.input;
    std::string text = EncodeIndented(*config);
    for (std::string_view key :
         {"\"post_install_recheck\"", "\"template_monitoring\"", "\"report_step_output\""}) {
      // The search covers the whole text, which works because these inputs contain no workflows; a
      // workflow could bring a report_step_output key of its own. The quotes in the search text
      // prevent a match on part of a longer key.
      EXPECT_EQ(text.find(key) != std::string::npos, c.want.has_value()) << key << c.input;
    }
    // nullopt is not equal to false, so this branch runs for the explicit false case only and not
    // for the absent one.
    if (c.want == false) {
      EXPECT_NE(text.find("\"post_install_recheck\": false"), std::string::npos);
    }
  }
  // Workflow binds report_step_output in its own table, which the loop above does not reach, so
  // its explicit false is checked separately.
  Workflow wf;
  wf.report_step_output = false;
  EXPECT_NE(json::Marshal(wf).find("\"report_step_output\":false"), std::string::npos);
}

// Apart from version and updates the record is at its defaults. Lists such as accounts appear as
// [], while workflows, files and renewal_windows are missing, which shows the difference between
// Field and Optional for an empty list.
TEST(ConfigTest, EmptyListsAreWrittenOnlyForAlwaysWrittenKeys) {
  Config config;
  config.version = 2;
  // The braces fill the members in declaration order: enabled, auto_install, check_interval_hours.
  // The false for auto_install must still appear in the output, because the block is present and
  // binds that key with Field.
  config.updates = UpdateSettings{true, false, 24};
  EXPECT_EQ(EncodeIndented(config),
            "{\n"
            "  \"version\": 2,\n"
            "  \"revision\": 0,\n"
            "  \"api_base\": \"\",\n"
            "  \"scan_interval_hours\": 0,\n"
            "  \"accounts\": [],\n"
            "  \"delegations\": [],\n"
            "  \"certificates\": [],\n"
            "  \"deployments\": [],\n"
            "  \"monitors\": [],\n"
            "  \"stores\": [],\n"
            "  \"managed_checks\": false,\n"
            "  \"updates\": {\n"
            "    \"enabled\": true,\n"
            "    \"auto_install\": false,\n"
            "    \"check_interval_hours\": 24\n"
            "  }\n"
            "}");
}

// Default records show exactly the always-written keys of each type. Changing a Field to Optional,
// or the reverse, alters one of these strings even when the sample document still passes.
TEST(ConfigTest, RecordsWriteAlwaysKeysWhenEmpty) {
  EXPECT_EQ(json::Marshal(Store{}),
            R"({"id":"","location":"","name":"","names":[],"notes":[],"enabled":false})");
  EXPECT_EQ(json::Marshal(Certificate{}),
            R"({"id":"","account_id":"","domains":[],"key_type":"","enabled":false})");
  EXPECT_EQ(json::Marshal(Deployment{}), R"({"id":"","directory":""})");
  // Both operands default to null and are left out instead of being written as null.
  EXPECT_EQ(json::Marshal(Condition{}), R"({"operator":""})");
  EXPECT_EQ(json::Marshal(DeploymentWindow{}), R"({"days":[],"start":"","end":"","timezone":""})");
}

// DecodeStrict hands on the decoder's message without a prefix, so the expected texts are complete
// messages. A wrong type reports a position and a dotted path without list indices; an unknown key
// reports only its own name, even deep inside the document.
TEST(ConfigTest, DecodeErrors) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Columns count from 1 and point at the start of the offending value. In {"revision":-1} the
  // brace is column 1, the quoted key fills 2 to 11, the colon is 12 and the minus sign is 13. The
  // last case fails because Version and version count as the same key.
  for (const Case& c : std::vector<Case>{
           {R"({"certificates":[{"id":"a","domains":["example.com",7]}]})",
            "invalid JSON fields or types at line 1, column 53: certificates.domains cannot be "
            "number"},
           {R"({"certificates":[{"id":"a","dns_names":[]}]})",
            "invalid JSON fields or types: unknown field \"dns_names\""},
           {R"({"workflows":[{"steps":[{"failure":{"mode":"fail","jitter":true}}]}]})",
            "invalid JSON fields or types: unknown field \"jitter\""},
           {R"({"workflows":[{"steps":[{"with":[]}]}]})",
            "invalid JSON fields or types at line 1, column 33: workflows.steps.with cannot be "
            "array"},
           {R"({"revision":-1})",
            "invalid JSON fields or types at line 1, column 13: revision cannot be number"},
           {R"({"Version":2,"version":2})", "duplicate or invalid JSON key"},
       }) {
    base::Result<Config> config = DecodeStrict(c.input);
    ASSERT_FALSE(config.has_value()) << c.input;
    EXPECT_EQ(config.error().message(), c.error) << c.input;
  }
}

TEST(ConfigTest, SizeCapCountsTheWholeInput) {
  // The two braces plus 1,048,574 spaces make exactly 1,048,576 bytes, the largest input allowed,
  // so the cap is inclusive and one more space must fail.
  std::string padded = "{}" + std::string(kMaxConfigBytes - 2, ' ');
  EXPECT_TRUE(DecodeStrict(padded).has_value());
  EXPECT_EQ(DecodeStrict(padded + " ").error().message(), "JSON exceeds size limit");
  // The JSON itself takes 2 bytes but the input has 4, which is over the cap of 3: trailing blanks
  // count toward the size, and a caller's own limit replaces the default.
  EXPECT_EQ(DecodeStrict("{}  ", 3).error().message(), "JSON exceeds size limit");
}

// Case is ignored for keys at the top level and inside nested records alike.
TEST(ConfigTest, KeysAreReadWithoutRegardToCase) {
  base::Result<Config> config =
      DecodeStrict(R"({"VERSION":2,"Accounts":[{"ID":"le","Terms_Agreed":true}]})");
  // Because unknown keys are refused, success alone shows that the odd spellings were recognised.
  // The account also lacks directory and email, which reading allows.
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->version, 2);
  ASSERT_EQ(config->accounts.size(), 1u);
  EXPECT_TRUE(config->accounts[0].terms_agreed);
}

}  // namespace
}  // namespace corvane::config
