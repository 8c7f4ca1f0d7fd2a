/*
 * Checks the workflow section of the review at three levels. The row table changes the shared
 * configuration and compares the full item list from ConfigChanges, so an unexpected item from
 * another section fails a row too. A second test calls reviewWorkflows directly, because the marks
 * it returns are not part of the items. The third calls the helpers for variable references,
 * removed names and executing steps by themselves. Rows share no state, as RunRows builds a fresh
 * configuration for each one.
 */
#include <gtest/gtest.h>

#include "impact/review.h"
#include "impact/review_test_fixture.h"

namespace corvane::impact {
namespace {

using testfixture::Fixture;
using testfixture::Object;
using testfixture::RunRows;
using testfixture::Step;
using testfixture::Workflow;

// Returns the record in place, so assignments through it edit `c`. Fetch it again after adding to
// or erasing from the list.
config::Workflow& W(config::Config& c, std::string_view id) {
  return testfixture::Record(c.workflows, id);
}

config::DeploymentWindow Window() {
  return config::DeploymentWindow{.days = {"sunday"},
                                  .start = "01:00",
                                  .end = "02:00",
                                  .timezone = "UTC",
                                  .expiry_margin_hours = 0};
}

// Window() sets expiry_margin_hours to 0 and the description names 72 hours, so this text depends
// on how config::Describe words a margin of 0. The escape is the en dash between the two times.
const std::string kWindowText =
    "sunday 01:00\u201302:00 UTC (deploy outside the window when the installed certificate "
    "expires within 72 hours)";

// Fixes the kind to "workflow", the one that each item of this section carries.
Item WF(std::string id, std::string text) { return {"workflow", std::move(id), std::move(text)}; }

// A row gives its name, the change of the proposal and the wanted items in the order they are
// added; an optional last function changes the current configuration first. An empty list means
// that the change must yield nothing at all, which pins down the cases where the section stays
// silent.
TEST(WorkflowChangesTest, Rows) {
  RunRows({
      {"new inert-only workflow",
       [](auto& c) {
         // A new workflow whose steps are all inert yields no item, not even one saying that it
         // exists.
         c.workflows.push_back(Workflow("idle", {Step("i1", "workflow.wait", R"({"seconds": 1})")}));
       },
       {}},
      {"new inert-only workflow with a window",
       [](auto& c) {
         // The same workflow with a window does yield an item, since the window check does not ask
         // whether a step executes.
         c.workflows.push_back(Workflow("idle", {Step("i1", "workflow.wait", R"({"seconds": 1})")}));
         c.workflows.back().deployment_window = Window();
       },
       {WF("idle", "Workflow idle installs renewed certificates only in the deployment window " +
                       kWindowText)}},
      {"new workflow with one executing step",
       [](auto& c) {
         // The inert n2 is left out of the items. n1 refers to the variable p, so its value
         // appears in the step's text, with "/x//y" cleaned to "/x/y".
         c.workflows.push_back(Workflow("new", {Step("n1", "file.exists", R"({"path": "${variables.p}"})"),
                                                Step("n2", "workflow.wait", R"({"seconds": 1})")}));
         // p is not listed again because n1 shows it. The other two are listed by name, b before
         // extra, although they are written the other way round here.
         c.workflows.back().variables = Object(R"({"p": "/x//y", "extra": 5, "b": {"k": [1]}})");
       },
       {WF("new", "Workflow new adds step n1: file.exists path: /x/y"),
        WF("new", "Workflow new sets variable b to {\"k\":[1]}"),
        WF("new", "Workflow new sets variable extra to 5")}},
      {"names, description and version only",
       [](auto& c) {
         // None of these five fields takes part in a comparison that yields an item.
         W(c, "copy").name = "Renamed";
         W(c, "copy").description = "d";
         W(c, "copy").version = 9;
         W(c, "copy").steps[0].name = "Copy it";
         W(c, "copy").template_ref = config::TemplateRef{.id = "t", .version = "2"};
       },
       {}},
      {"changed variable that a step references",
       [](auto& c) { W(c, "copy").variables.Set("dest", base::json::Value::String("/certs/o.pem")); },
       {WF("copy",
           "Workflow copy changes step s1: file.copy destination: /certs/o.pem; source: "
           "/staging/site.pem")}},
      {"changed and removed unreferenced variables",
       [](auto& c) {
         // The items are ordered by variable name and not by kind of change or order of edits, so
         // "mode" comes before "note".
         W(c, "copy").variables.Remove("note");
         W(c, "copy").variables.Set("mode", base::json::Value::String("fast"));
       },
       {WF("copy", "Workflow copy sets variable mode to \"fast\""),
        WF("copy", "Workflow copy removes variable note")}},
      {"a step input written the same way after cleaning",
       [](auto& c) { W(c, "copy").steps[0].with.Set("source", base::json::Value::String("/staging//site.pem")); },
       {}},
      {"inert step added to an executing workflow",
       [](auto& c) { W(c, "copy").steps.push_back(Step("s3", "workflow.wait", R"({"seconds": 2})")); },
       {WF("copy", "Workflow copy adds step s3: workflow.wait seconds: 2")}},
      {"step changes in an inert-only workflow",
       [](auto& c) {
         // The workflow is inert-only before and after, so neither the changed input nor the added
         // step is reported.
         W(c, "wait").steps[0].with = Object(R"({"seconds": 9})");
         W(c, "wait").steps.push_back(Step("w2", "workflow.wait", "{}"));
       },
       {}},
      {"inert-only workflow becomes executing",
       [](auto& c) { W(c, "wait").steps.push_back(Step("w2", "file.exists", R"({"path": "/p"})")); },
       {WF("wait", "Workflow wait adds step w2: file.exists path: /p")}},
      {"executing workflow loses its executing step",
       [](auto& c) { W(c, "other").steps[0] = Step("o1", "workflow.wait", "{}"); },
       {WF("other", "Workflow other changes step o1: workflow.wait")}},
      {"secret name removed from an inert-only workflow",
       [](auto& c) { W(c, "wait").secret_refs = {"a"}; },
       {WF("wait",
           "Workflow wait changes allowed secret reference names to [\"a\"] and permanently "
           "deletes stored values for [\"b\"]")}},
      {"secret name added to an inert-only workflow",
       [](auto& c) { W(c, "wait").secret_refs.push_back("c"); },
       {}},
      {"secret name added to an executing workflow",
       [](auto& c) { W(c, "copy").secret_refs.push_back("x"); },
       {WF("copy", "Workflow copy changes allowed secret reference names to [\"token\",\"x\"]")}},
      {"every secret name removed",
       [](auto& c) { W(c, "copy").secret_refs.clear(); },
       {WF("copy",
           "Workflow copy changes allowed secret reference names to  and permanently deletes "
           "stored values for [\"token\"]")}},
      {"swapped steps",
       [](auto& c) { std::swap(W(c, "copy").steps[0], W(c, "copy").steps[1]); },
       {WF("copy", "Workflow copy reorders its steps")}},
      {"removed step",
       [](auto& c) { W(c, "copy").steps.erase(W(c, "copy").steps.begin()); },
       {WF("copy",
           "Workflow copy removes step s1: file.copy destination: /certs/site.pem; source: "
           "/staging/site.pem")}},
      {"platforms",
       [](auto& c) { W(c, "copy").platforms = {"windows"}; },
       {WF("copy", "Workflow copy changes execution platforms to [\"windows\"]")}},
      {"platforms of an inert-only workflow",
       [](auto& c) { W(c, "wait").platforms = {"windows"}; },
       {}},
      {"workflow window added and removed",
       [](auto& c) {
         // The wanted items follow the order of the workflows in the proposal, "copy" before
         // "wait".
         W(c, "copy").deployment_window = Window();
         // The row's last function gives "wait" its window in the current configuration, and the
         // proposal inherits it; without that there would be nothing to remove here.
         W(c, "wait").deployment_window.reset();
       },
       {WF("copy", "Workflow copy installs renewed certificates only in the deployment window " +
                       kWindowText),
        WF("wait", "Workflow wait no longer has its own deployment window and follows the agent "
                   "default")},
       [](auto& c) { W(c, "wait").deployment_window = Window(); }},
      {"step output turned on for a workflow",
       [](auto& c) { W(c, "copy").report_step_output = true; },
       {WF("copy", "Workflow copy sends the redacted end of failed step output to the Corvane "
                   "platform")},
       [](auto& c) { c.report_step_output = false; }},
      {"step output set where the agent already reports it",
       [](auto& c) { W(c, "copy").report_step_output = true; },
       {}},
      {"deleted workflows",
       [](auto& c) {
         // Only "copy" stays. "wait" has secret names and gets the long text, "other" has none and
         // gets the short one, in the order of the current configuration.
         std::erase_if(c.workflows, [](const config::Workflow& w) { return w.id != "copy"; });
       },
       {WF("wait", "Delete workflow wait and permanently delete stored values for [\"a\",\"b\"]"),
        WF("other", "Delete workflow other")}},
  });
}

// Tells apart the cases that decide a mark: the workflow must be new, and it must have yielded at
// least one item.
TEST(WorkflowChangesTest, ReviewedMarks) {
  auto registry = workflow::DefaultRegistry();
  const config::Config cur = Fixture();
  config::Config next = cur;
  // New, but it yields no item and so must stay unmarked.
  next.workflows.push_back(Workflow("idle", {Step("i1", "workflow.wait", "{}")}));
  next.workflows.push_back(Workflow("windowed", {Step("i1", "workflow.wait", "{}")}));
  // The window alone yields an item, which is enough for the mark although no step executes.
  next.workflows.back().deployment_window = Window();
  next.workflows.push_back(Workflow("runs", {Step("r1", "file.exists", R"({"path": "/p"})")}));
  // This adds an item for a workflow that already exists, which must not be marked.
  W(next, "copy").steps.push_back(Step("s9", "file.exists", R"({"path": "/q"})"));
  Review review;
  WorkflowMarks marks = reviewWorkflows(cur, next, *registry, review);
  EXPECT_EQ(marks.reviewedWorkflows, (IDSet{"runs", "windowed"}));
  // The index covers the whole proposal, marked or not: three workflows of the fixture and three
  // added ones.
  EXPECT_EQ(marks.proposed.size(), next.workflows.size());
}

TEST(WorkflowChangesTest, VariableReferences) {
  struct Case {
    std::string value;
    bool want;
  };
  // All cases look for the key "site". The misses are a longer name, a shorter name, a reference
  // without the "variables." prefix, one without braces, and values that hold no string. The
  // nested case is found only by going through an object, an array and another object.
  const std::vector<Case> cases = {
      {R"("${variables.site}")", true},
      {R"("https://${variables.site.host}:443")", true},
      {R"("${variables.sitename}")", false},
      {R"("${variables.sit}")", false},
      {R"("${site}")", false},
      {R"("$variables.site")", false},
      {R"({"a": ["x", {"b": "${variables.site}"}]})", true},
      {R"([1, true, null])", false},
      {R"(42)", false},
  };
  for (const Case& c : cases) {
    auto v = base::json::Parse(c.value);
    // A fatal check, because the next line dereferences the parsed value.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(hasVariableReference(*v, "site"), c.want) << c.value;
  }

  // Step a is inert and refers to one variable in its input. Step b executes and has a plain
  // input, so its condition, set below, is the only place where it refers to a variable.
  config::Workflow w = Workflow("w", {Step("a", "workflow.wait", R"({"seconds": "${variables.inert}"})"),
                                      Step("b", "file.exists", R"({"path": "/x"})")});
  w.steps[1].when = config::Condition{.op = "equals",
                                      .left = base::json::Value::String("${variables.cond}"),
                                      .right = base::json::Value()};
  // The reference exists, but only in an inert step, so it does not count as shown.
  EXPECT_FALSE(variableShownInStep(w, "inert"));
  EXPECT_TRUE(variableShownInStep(w, "cond"));
  // The order of the first list is kept, and the added "x" plays no part.
  EXPECT_EQ(removedStrings({"a", "b", "c"}, {"c", "x"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Executes(w));
  // Removes step b, the only executing one. The variable checks above need it, so this has to come
  // last.
  w.steps.pop_back();
  EXPECT_FALSE(Executes(w));
}

}  // namespace
}  // namespace corvane::impact
