/*
 * Pins which error text Validate gives for a workflow and which rule wins when two are broken. A
 * table row edits a fresh copy of a workflow that passes, and Check compares the whole message, so
 * a failure comes from that edit alone. Limits on counts and lengths are mostly probed in pairs,
 * the last accepted value and the first refused one. Document covers the rules for the workflow as
 * a whole, Steps those of a single step, and the window's own error is compared with a direct
 * check of the window.
 */
#include "config/workflow_validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/deployment_window.h"

namespace corvane::config {
namespace {

// Counts copies, not bytes: Repeat("é", 100) gives 200 bytes but 100 characters, which the name
// limit rows depend on.
std::string Repeat(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// The ID is the caller's, so two calls with the same one build a duplicate. Name, inputs, timeout,
// failure policy and condition keep their defaults, so the "valid" row also shows that those
// defaults pass.
WorkflowStep Step(std::string id) {
  WorkflowStep s;
  s.id = std::move(id);
  s.action = "files.copy_file";
  s.action_version = 1;
  return s;
}

// Must pass Validate as it stands, or rows that expect a later rule would get an earlier error.
// Its one step is called "copy", the ID that the messages expected in Steps quote.
Workflow Valid() {
  Workflow w;
  w.schema_version = 1;
  w.id = "deploy-web";
  w.name = "Deploy web";
  w.version = 1;
  w.steps = {Step("copy")};
  return w;
}

// Sets the operator alone; the other members keep their defaults, so a row judges nothing but the
// operator.
Condition When(std::string op) {
  Condition c;
  c.op = std::move(op);
  return c;
}

// Filled with values that pass as they are, since Validate does not normalise a window itself.
DeploymentWindow Window() {
  DeploymentWindow window;
  window.days = {"monday"};
  window.start = "01:00";
  window.end = "05:00";
  window.timezone = "UTC";
  return window;
}

struct WorkflowCase {
  std::string name;
  // Runs on a workflow of its own, so it may clear or replace anything.
  std::function<void(Workflow&)> edit;
  std::string want;  // empty: valid
};

void Check(const std::vector<WorkflowCase>& cases) {
  for (const WorkflowCase& c : cases) {
    // Built anew for each row, so edits never add up from one row to the next.
    Workflow w = Valid();
    c.edit(w);
    // Copied after the edit, so the comparison of names below shows a change made by Validate, not
    // the row's own.
    const Workflow before = w;
    base::Status status = Validate(w);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from a success.
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().message();
    } else if (status) {
      // A status that passed has no error to compare, so this case is reported by itself. The
      // failure is not fatal and the remaining rows still run.
      ADD_FAILURE() << c.name << ": passed, want " << c.want;
    } else {
      EXPECT_EQ(status.error().message(), c.want) << c.name;
    }
    EXPECT_EQ(w.name, before.name) << c.name;
  }
}

// Rows that break two rules fix the order: schema before identity, identity before size, platforms
// before the window.
TEST(WorkflowValidateTest, Document) {
  // One text serves the ID, the name and the version, so a row meant to test one of them leaves
  // the other two valid.
  const std::string identity = "an ID, name and positive version are required";
  // Shared by the limits on steps, description, variables and secret references. The message does
  // not tell which was hit, so a row for one limit keeps the others within bounds.
  const std::string size = "workflow size limit exceeded";
  Check({
      {"valid", [](Workflow&) {}, ""},
      {"schema 2", [](Workflow& w) { w.schema_version = 2; }, "unsupported schema version 2"},
      {"schema -1", [](Workflow& w) { w.schema_version = -1; }, "unsupported schema version -1"},
      {"schema before id",
       [](Workflow& w) {
         w.schema_version = 0;
         w.id = "";
       },
       "unsupported schema version 0"},
      {"bad id", [](Workflow& w) { w.id = "Deploy"; }, identity},
      {"blank name", [](Workflow& w) { w.name = " \t "; }, identity},
      // Characters, not bytes: 100 two-byte letters count 100.
      {"name 200 characters",
       [](Workflow& w) { w.name = std::string(100, 'a') + Repeat("é", 100); }, ""},
      {"name 201 characters",
       [](Workflow& w) { w.name = std::string(101, 'a') + Repeat("é", 100); }, identity},
      {"version 0", [](Workflow& w) { w.version = 0; }, identity},
      {"identity before size",
       [](Workflow& w) {
         // With the steps cleared as well, both the identity and the size rule are broken; the
         // identity text must win.
         w.version = 0;
         w.steps.clear();
       },
       identity},
      {"no steps", [](Workflow& w) { w.steps.clear(); }, size},
      {"129 steps",
       [](Workflow& w) {
         // Drops the baseline's "copy" step, otherwise the loop would end at 130 steps.
         w.steps.clear();
         for (int i = 0; i < 129; ++i) w.steps.push_back(Step("s" + std::to_string(i)));
       },
       size},
      {"128 steps",
       [](Workflow& w) {
         w.steps.clear();
         // IDs s0 to s127 are distinct and well formed; a repeated one would be refused as a
         // duplicate and hide that 128 is allowed.
         for (int i = 0; i < 128; ++i) w.steps.push_back(Step("s" + std::to_string(i)));
       },
       ""},
      {"description 2000 bytes", [](Workflow& w) { w.description = std::string(2000, 'd'); }, ""},
      {"description 2001 bytes", [](Workflow& w) { w.description = std::string(2001, 'd'); }, size},
      {"129 variables",
       [](Workflow& w) {
         // The baseline has no variables, so v0 to v128 make exactly 129.
         for (int i = 0; i < 129; ++i) w.variables.Append("v" + std::to_string(i), {});
       },
       size},
      {"128 variables",
       [](Workflow& w) {
         for (int i = 0; i < 128; ++i) w.variables.Append("v" + std::to_string(i), {});
       },
       ""},
      {"65 secret refs",
       [](Workflow& w) {
         for (int i = 0; i < 65; ++i) w.secret_refs.push_back("s" + std::to_string(i));
       },
       size},
      {"64 secret refs",
       [](Workflow& w) {
         // References s0 to s63 must differ, because a duplicate is refused even when the count is
         // within the limit.
         for (int i = 0; i < 64; ++i) w.secret_refs.push_back("s" + std::to_string(i));
       },
       ""},
      {"platforms empty", [](Workflow& w) { w.platforms = {}; }, ""},
      {"platforms both",
       [](Workflow& w) {
         w.platforms = {"linux", "windows"};
       },
       ""},
      {"platform linux only", [](Workflow& w) { w.platforms = {"linux"}; },
       "workflow does not support windows"},
      {"platform with capital", [](Workflow& w) { w.platforms = {"Windows"}; },
       "platforms must be windows or linux"},
      {"every platform checked before support",
       [](Workflow& w) {
         // This list also lacks windows, yet the unknown name is reported. It stands second, so a
         // check that stopped at the first entry would be noticed.
         w.platforms = {"linux", "macos"};
       },
       "platforms must be windows or linux"},
      {"valid window", [](Workflow& w) { w.deployment_window = Window(); }, ""},
      {"window after platforms",
       [](Workflow& w) {
         // The window is left at its defaults; the platform text must come out whatever the window
         // check would say.
         w.platforms = {"linux"};
         w.deployment_window = DeploymentWindow{};
       },
       "workflow does not support windows"},
      {"bad secret ref", [](Workflow& w) { w.secret_refs = {"API"}; },
       "invalid or duplicate workflow secret reference"},
      {"duplicate secret ref",
       [](Workflow& w) {
         // The two equal references are not neighbours, so comparing adjacent entries would not
         // find them.
         w.secret_refs = {"api", "key", "api"};
       },
       "invalid or duplicate workflow secret reference"},
  });
}

// Compares two results instead of a literal, so the window's wording can change without touching
// this test. Validate must pass that text on without a prefix.
TEST(WorkflowValidateTest, WindowErrorUnchanged) {
  Workflow w = Valid();
  w.deployment_window = Window();
  w.deployment_window->timezone = "Not/AZone";
  // The direct check gets a copy, so the workflow checked later still holds the window as set
  // above.
  DeploymentWindow window = *w.deployment_window;
  base::Status direct = Validate(window);
  // Stops the test here if the window passes, since error() is read from both results at the end.
  ASSERT_FALSE(direct.has_value());
  base::Status status = Validate(w);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), direct.error().message());
}

TEST(WorkflowValidateTest, Steps) {
  // Turns an edit of one step into an edit of the workflow, applied to steps[0]. The edit is
  // captured by value because the returned function outlives this call. Rows that need a second
  // step take the workflow directly.
  auto step = [](std::function<void(WorkflowStep&)> edit) {
    return [edit](Workflow& w) { edit(w.steps[0]); };
  };
  Check({
      {"bad step id", step([](WorkflowStep& s) { s.id = "Copy"; }), "invalid or duplicate step ID"},
      {"duplicate step id", [](Workflow& w) { w.steps.push_back(Step("copy")); },
       "invalid or duplicate step ID"},
      {"action without dot", step([](WorkflowStep& s) { s.action = "copy"; }),
       "step copy has an invalid action or action version"},
      {"action with capital", step([](WorkflowStep& s) { s.action = "Files.copy"; }),
       "step copy has an invalid action or action version"},
      {"three words", step([](WorkflowStep& s) { s.action = "iis.binding.update"; }), ""},
      {"action version 0", step([](WorkflowStep& s) { s.action_version = 0; }),
       "step copy has an invalid action or action version"},
      {"name 200 bytes", step([](WorkflowStep& s) { s.name = std::string(200, 'n'); }), ""},
      {"name 201 bytes", step([](WorkflowStep& s) { s.name = std::string(201, 'n'); }),
       "step copy exceeds field or timeout limits"},
      {"129 inputs", step([](WorkflowStep& s) {
         for (int i = 0; i < 129; ++i) s.with.Append("i" + std::to_string(i), {});
       }),
       "step copy exceeds field or timeout limits"},
      {"timeout 3600", step([](WorkflowStep& s) { s.timeout_seconds = 3600; }), ""},
      {"timeout 3601", step([](WorkflowStep& s) { s.timeout_seconds = 3601; }),
       "step copy exceeds field or timeout limits"},
      {"timeout negative", step([](WorkflowStep& s) { s.timeout_seconds = -1; }),
       "step copy exceeds field or timeout limits"},
      {"mode retry", step([](WorkflowStep& s) { s.failure.mode = "retry"; }),
       "step copy has an invalid failure mode"},
      {"mode rollback", step([](WorkflowStep& s) { s.failure.mode = "rollback"; }), ""},
      {"mode continue", step([](WorkflowStep& s) { s.failure.mode = "continue"; }), ""},
      {"mode fail", step([](WorkflowStep& s) { s.failure.mode = "fail"; }), ""},
      {"retries 10 delay 600", step([](WorkflowStep& s) {
         // Both values sit at their upper bound and pass together; the rows below go one past
         // each, 11 retries and 601 seconds.
         s.failure.retries = 10;
         s.failure.retry_delay_seconds = 600;
       }),
       ""},
      {"retries 11", step([](WorkflowStep& s) { s.failure.retries = 11; }),
       "step copy has an invalid retry policy"},
      {"retries negative", step([](WorkflowStep& s) { s.failure.retries = -1; }),
       "step copy has an invalid retry policy"},
      {"delay negative", step([](WorkflowStep& s) { s.failure.retry_delay_seconds = -1; }),
       "step copy has an invalid retry policy"},
      {"delay 601", step([](WorkflowStep& s) { s.failure.retry_delay_seconds = 601; }),
       "step copy has an invalid retry policy"},
      {"condition wrong case", step([](WorkflowStep& s) { s.when = When("notequals"); }),
       "step copy has an invalid condition"},
      {"condition certificateChanged",
       step([](WorkflowStep& s) { s.when = When("certificateChanged"); }), ""},
      {"failure mode before retries", step([](WorkflowStep& s) {
         // The 99 retries are over the limit too, but the mode is judged first.
         s.failure.mode = "retry";
         s.failure.retries = 99;
       }),
       "step copy has an invalid failure mode"},
      {"second step named in its message",
       [](Workflow& w) {
         // The first step stays valid, so the message has to carry the ID of the step that failed,
         // not of the first one.
         w.steps.push_back(Step("reload"));
         w.steps[1].action_version = -3;
       },
       "step reload has an invalid action or action version"},
  });
}

TEST(WorkflowValidateTest, ConditionOperators) {
  for (std::string_view op :
       {"true", "false", "equals", "notEquals", "exists", "notExists", "contains", "matches",
        "lessThan", "greaterThan", "certificateChanged"}) {
    EXPECT_TRUE(validCondition(op)) << op;
  }
  // Near misses show that the match is exact: no folding of case, no trimming of the space after
  // "equals", and no default for an empty operator.
  for (std::string_view op : {"", "True", "notequals", "equals ", "regex", "changed"}) {
    EXPECT_FALSE(validCondition(op)) << op;
  }
}

}  // namespace
}  // namespace corvane::config
