// The configuration the review tests change one thing of, and the table runner they share.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "config/config.h"
#include "impact/config_changes.h"

namespace corvane::impact {

// GoogleTest looks this up by argument-dependent lookup, so it stands beside the review's own
// types and not in testfixture. A failed comparison of item lists then shows the kind, ID and text
// of each item.
inline void PrintTo(const Item& item, std::ostream* os) {
  *os << "{" << item.Kind << ", " << item.ID << ", " << item.Text << "}";
}

namespace testfixture {

// EXPECT_TRUE records a failure without ending the test, so text that does not parse yields an
// empty object and the caller goes on. The text itself is the failure message.
inline base::json::Object Object(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v.has_value() && v->is_object()) << text;
  return v ? v->object() : base::json::Object();
}

// The record of `list` with the ID; the test fails when there is none.
template <class T>
T& Record(std::vector<T>& list, std::string_view id) {
  // The result refers into the list itself, so writing through it changes the configuration; a
  // later push_back to the same list can invalidate it.
  for (T& record : list) {
    if (record.id == id) return record;
  }
  ADD_FAILURE() << "no record " << id;
  // ADD_FAILURE does not return, and a reference has to come back, so the first record takes the
  // place of the one not found. The list must hold at least one record.
  return list.front();
}

// `inputs` is the text of a JSON object; use "{}" for a step without inputs.
inline config::WorkflowStep Step(std::string id, std::string action, std::string_view inputs) {
  config::WorkflowStep s;
  s.id = std::move(id);
  s.action = std::move(action);
  s.action_version = 1;
  s.with = Object(inputs);
  return s;
}

inline config::Workflow Workflow(std::string id, std::vector<config::WorkflowStep> steps) {
  config::Workflow w;
  w.schema_version = 1;
  // The ID is copied here and not moved, because the next line still reads it.
  w.id = id;
  w.name = "Workflow " + id;
  w.version = 1;
  w.steps = std::move(steps);
  return w;
}

// Expected texts in the rows quote these values, so a change here can change what many rows must
// expect. The records refer to each other by ID: "web" uses account "le" and workflow "copy",
// "api" uses plan "files", and "mail" uses account "org-acme". No certificate names the plan
// "restart" or the workflows "wait" and "other".
inline config::Config Fixture() {
  config::Config c;
  c.version = 3;
  c.revision = 10;
  c.api_base = "https://api.corvane.example";
  c.policy_organization_id = "org-1";
  c.scan_interval_hours = 24;

  c.accounts.resize(2);
  c.accounts[0].id = "le";
  c.accounts[0].name = "Let us";
  c.accounts[0].directory = "https://acme.example/dir";
  c.accounts[0].email = "ops@example.com";
  c.accounts[0].terms_agreed = true;
  c.accounts[1].id = "org-acme";
  c.accounts[1].directory = "https://ca.example/dir";
  c.accounts[1].email = "ops@example.com";
  c.accounts[1].source = "platform";

  c.delegations.resize(1);
  c.delegations[0].id = "d1";
  c.delegations[0].domain = "a.example";
  c.delegations[0].api_base = "https://api.corvane.example";
  c.delegations[0].cname_target = "d1.dns.example";

  c.certificates.resize(3);
  c.certificates[0].id = "web";
  c.certificates[0].account_id = "le";
  c.certificates[0].domains = {"a.example", "www.a.example"};
  c.certificates[0].key_type = "ec256";
  c.certificates[0].workflow_id = "copy";
  c.certificates[0].enabled = true;
  c.certificates[1].id = "api";
  c.certificates[1].issuer = "private-ca";
  // The optional has to hold a value before its fields can be set.
  c.certificates[1].private_ca.emplace();
  c.certificates[1].private_ca->api_base = "https://api.corvane.example";
  c.certificates[1].private_ca->ca_id = "ca-1";
  // The length is that of a SHA-256 digest written in hex, 64 digits.
  c.certificates[1].private_ca->ca_fingerprint_sha256 = std::string(64, 'a');
  c.certificates[1].domains = {"api.internal"};
  c.certificates[1].key_type = "ec256";
  c.certificates[1].deployment_ids = {"files"};
  c.certificates[1].enabled = true;
  c.certificates[2].id = "mail";
  c.certificates[2].account_id = "org-acme";
  c.certificates[2].domains = {"mail.example"};
  c.certificates[2].key_type = "rsa2048";
  c.certificates[2].enabled = true;

  c.deployments.resize(2);
  c.deployments[0].id = "files";
  c.deployments[0].outputs.resize(1);
  c.deployments[0].outputs[0].id = "pem";
  c.deployments[0].outputs[0].kind = "pem";
  c.deployments[0].outputs[0].directory = "/nonexistent-corvane/certs";
  c.deployments[1].id = "restart";
  c.deployments[1].installations.resize(1);
  c.deployments[1].installations[0].kind = "windows-service";
  c.deployments[1].installations[0].service = "web";

  // Step s1 executes and s2 is inert. s1 refers to the variable "dest" and no step refers to
  // "note", so rows can reach both outcomes of a variable change: shown in the step, or listed by
  // itself.
  config::Workflow copy = Workflow(
      "copy", {Step("s1", "file.copy",
                    R"({"source": "/staging/site.pem", "destination": "${variables.dest}"})"),
               Step("s2", "workflow.wait", R"({"seconds": 5})")});
  copy.variables = Object(R"({"dest": "/certs/site.pem", "note": "kept"})");
  copy.secret_refs = {"token"};
  // This workflow has only an inert step, and two secret names so that a row can remove one and
  // keep the other.
  config::Workflow wait = Workflow("wait", {Step("w1", "workflow.wait", R"({"seconds": 1})")});
  wait.secret_refs = {"a", "b"};
  // With one executing step and no secret names, its deletion yields the short text without stored
  // values.
  config::Workflow other =
      Workflow("other", {Step("o1", "file.delete", R"({"path": "/old/site.pem"})")});
  c.workflows = {copy, wait, other};

  c.monitors.resize(2);
  c.monitors[0].id = "m1";
  c.monitors[0].host = "a.example";
  c.monitors[0].port = 443;
  c.monitors[0].enabled = true;
  c.monitors[1].id = "m2";
  c.monitors[1].host = "b.example";
  c.monitors[1].port = 8443;
  c.monitors[1].enabled = true;
  c.file_monitors.resize(2);
  c.file_monitors[0].id = "f1";
  c.file_monitors[0].path = "/certs/site.pfx";
  c.file_monitors[0].enabled = true;
  c.file_monitors[1].id = "f2";
  c.file_monitors[1].path = "/certs/a.pem";
  c.file_monitors[1].enabled = true;
  c.crl_monitors.resize(1);
  c.crl_monitors[0].id = "c1";
  c.crl_monitors[0].source = "http://crl.example/ca.crl";
  c.crl_monitors[0].enabled = true;
  c.stores.resize(1);
  c.stores[0].id = "st1";
  c.stores[0].location = "LocalMachine";
  c.stores[0].name = "My";
  c.stores[0].names = {"a.example"};
  c.stores[0].enabled = true;
  c.files = {"/legacy/a.pem", "/legacy/b.pem", "/legacy/c.pem"};
  c.renewal_windows = {{.day = "monday", .start = "01:00", .end = "03:00"},
                       {.day = "friday", .start = "22:00", .end = "23:30"}};
  return c;
}

using Change = std::function<void(config::Config&)>;

// One row: a change of the proposal (and, when given, of the current configuration) and the
// exact items it yields, in order.
struct Row {
  std::string name;
  Change next;
  std::vector<Item> want;
  // Stays null for rows that start from the plain fixture; RunRows tests it before the call.
  Change cur = nullptr;
};

inline void RunRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    config::Config cur = Fixture();
    if (row.cur) row.cur(cur);
    // The proposal is copied after the row's change of the current configuration, so that change
    // is in both and yields no item by itself. To test the removal of a window, `cur` sets it and
    // `next` resets it.
    config::Config next = cur;
    row.next(next);
    // The whole list is compared, order included, and a failed row does not keep the later ones
    // from running.
    EXPECT_EQ(ConfigChanges(cur, next), row.want) << row.name;
  }
}

}  // namespace testfixture
}  // namespace corvane::impact
