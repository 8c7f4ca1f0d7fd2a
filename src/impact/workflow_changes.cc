// The workflow section of the configuration change review: steps added, changed or removed,
// variables whose new values no step shows, platforms, secret names (and stored values deleted),
// step order, the workflow's own deployment window and step output, and deleted workflows.
#include <re2/re2.h>

#include <algorithm>

#include "config/accessors.h"
#include "config/deployment_window.h"
#include "impact/describe.h"
#include "impact/review.h"

namespace corvane::impact {

namespace {

// Any action that the set does not name counts as executing.
bool Inert(const config::WorkflowStep& step) { return InertActions().contains(step.action); }

// Returns null when no step has the ID. The pointer refers into the workflow's own steps and holds
// only while that list is unchanged.
const config::WorkflowStep* FindStep(const config::Workflow& workflow, std::string_view id) {
  for (const config::WorkflowStep& step : workflow.steps) {
    if (step.id == id) return &step;
  }
  return nullptr;
}

// The views borrow the ID strings of the workflow, which must outlive the result.
std::vector<std::string_view> StepOrder(const config::Workflow& workflow) {
  std::vector<std::string_view> ids;
  ids.reserve(workflow.steps.size());
  for (const config::WorkflowStep& step : workflow.steps) ids.push_back(step.id);
  return ids;
}

// Every step ID of `next` is a step ID of `old`.
bool sameStepIDs(const config::Workflow& old, const config::Workflow& next) {
  // This looks in one direction only: steps that `old` alone has go unnoticed. The caller also
  // compares the step counts, and with unique IDs the two checks together mean the same set of
  // IDs.
  return std::all_of(next.steps.begin(), next.steps.end(), [&](const config::WorkflowStep& s) {
    return FindStep(old, s.id) != nullptr;
  });
}

// A workflow's own report_step_output, else the configuration's effective value.
bool workflowReportsStepOutput(const config::Config& config, const config::Workflow& workflow) {
  // An unset value differs from false: false overrides the configuration, unset defers to it.
  if (workflow.report_step_output) return *workflow.report_step_output;
  // The certificate passed is a default one, so no particular certificate's settings take part.
  return config::ReportsStepOutput(config, config::Certificate{});
}

// Appends the items for one proposed workflow; `old` is null when the workflow is new. The order
// of the blocks is the order of the items, which the tests compare exactly.
void ReviewWorkflow(const config::Config& cur, const config::Config& next,
                    const config::Workflow& proposed, const config::Workflow* old,
                    const workflow::Registry& registry, Review& review, IDSet& reviewed) {
  const std::string& id = proposed.id;
  // Compared with the size at the end to learn whether this workflow yielded an item.
  const size_t before = review.size();
  const bool existed = old != nullptr;
  const bool executes = Executes(proposed);
  // The old steps count too, so that a workflow which loses its last executing step still has that
  // change shown, as when a file.delete step becomes workflow.wait.
  const bool capable = executes || (existed && Executes(*old));

  if (capable) {
    for (const config::WorkflowStep& step : proposed.steps) {
      const config::WorkflowStep* previous = existed ? FindStep(*old, step.id) : nullptr;
      // A new workflow lists only its executing steps. In an existing one, an added inert step is
      // listed as well.
      if (!existed && Inert(step)) continue;
      // Each side is evaluated within its own workflow, so an unchanged step that refers to a
      // changed variable counts as changed. This is what lets variableChanges leave such variables
      // out.
      if (previous != nullptr && same(stepEffect(registry, *old, *previous),
                                      stepEffect(registry, proposed, step))) {
        continue;
      }
      const std::string_view verb = previous != nullptr ? "changes" : "adds";
      for (const std::string& line : describeStep(registry, proposed, step)) {
        review.add("workflow", id, "Workflow {} {} step {}: {}", id, verb, step.id, line);
      }
    }
  }
  if (existed && capable) {
    for (const config::WorkflowStep& step : old->steps) {
      if (FindStep(proposed, step.id) != nullptr) continue;
      // A removed step is described with the old workflow, whose variables its inputs refer to.
      for (const std::string& line : describeStep(registry, *old, step)) {
        review.add("workflow", id, "Workflow {} removes step {}: {}", id, step.id, line);
      }
    }
  }
  // Unlike the step items, these need the proposed workflow itself to execute something; having
  // done so before is not enough.
  if (executes) {
    static const json::Object kNone;
    // A new workflow is compared with an empty object, so its variables read as "sets". The static
    // object gives both branches an lvalue, which avoids a copy.
    for (const std::string& text :
         variableChanges(proposed, existed ? old->variables : kNone, proposed.variables)) {
      review.add("workflow", id, "Workflow {} {}", id, text);
    }
    if (existed && !same(old->platforms, proposed.platforms)) {
      review.add("workflow", id, "Workflow {} changes execution platforms to {}", id,
                 compact(proposed.platforms));
    }
  }
  // This check stands outside `capable` because removing a name deletes stored values even when
  // the workflow has only inert steps.
  if (existed && !same(old->secret_refs, proposed.secret_refs)) {
    const std::vector<std::string> removed = removedStrings(old->secret_refs, proposed.secret_refs);
    if (!removed.empty()) {
      review.add("workflow", id,
                 "Workflow {} changes allowed secret reference names to {} and permanently "
                 "deletes stored values for {}",
                 id, compact(proposed.secret_refs), compact(removed));
    } else if (capable) {
      // No name was removed, so nothing stored is deleted, and the change matters only to a
      // workflow that executes or did so.
      review.add("workflow", id, "Workflow {} changes allowed secret reference names to {}", id,
                 compact(proposed.secret_refs));
    }
  }
  // Only a pure reordering counts, such as s1, s2 becoming s2, s1. When steps were added or
  // removed, their own items already tell of the change.
  if (existed && capable && old->steps.size() == proposed.steps.size() &&
      sameStepIDs(*old, proposed) && StepOrder(*old) != StepOrder(proposed)) {
    review.add("workflow", id, "Workflow {} reorders its steps", id);
  }
  // A named static lets the reference below bind to an existing object in both cases. A new
  // workflow is thus compared with "no window".
  static const std::optional<config::DeploymentWindow> kNoWindow;
  const std::optional<config::DeploymentWindow>& old_window =
      existed ? old->deployment_window : kNoWindow;
  // Windows are reported for inert-only workflows too, so a new one with a window gets an item.
  if (!same(old_window, proposed.deployment_window)) {
    if (proposed.deployment_window) {
      review.add("workflow", id,
                 "Workflow {} installs renewed certificates only in the deployment window {}", id,
                 config::Describe(*proposed.deployment_window));
    } else {
      // Reached only when an existing workflow had a window, since a new one without a window
      // compares the same as kNoWindow.
      review.add("workflow", id,
                 "Workflow {} no longer has its own deployment window and follows the agent "
                 "default",
                 id);
    }
  }
  // Only a step from not reporting to reporting counts, judged by effective values: each workflow
  // is paired with its own configuration. Setting true where the agent already reports yields
  // nothing, and neither does a change of the agent's default alone.
  if (existed && !same(old->report_step_output, proposed.report_step_output) &&
      workflowReportsStepOutput(next, proposed) && !workflowReportsStepOutput(cur, *old)) {
    review.add("workflow", id,
               "Workflow {} sends the redacted end of failed step output to the Corvane platform",
               id);
  }
  // This has to follow every check above. A new workflow that yielded no item stays unmarked, and
  // an existing one is not marked at all.
  if (!existed && review.size() > before) reviewed.insert(id);
}

}  // namespace

// A workflow without steps does not execute, as any_of is false for an empty range.
bool Executes(const config::Workflow& workflow) {
  return std::any_of(workflow.steps.begin(), workflow.steps.end(),
                     [](const config::WorkflowStep& step) { return !Inert(step); });
}

// Searches strings and, recursively, array items and object values; object keys are not searched,
// and other kinds hold no reference.
bool hasVariableReference(const json::Value& value, std::string_view key) {
  switch (value.kind()) {
    case json::Kind::kString: {
      re2::StringPiece input(value.text());
      std::string name;
      // FindAndConsume moves `input` past each match, so one string can hold several references
      // and a mismatch only leads on to the next.
      while (re2::RE2::FindAndConsume(&input, variableReferencePattern(), &name)) {
        std::string_view path = name;
        if (!path.starts_with("variables.")) continue;
        path.remove_prefix(std::string_view("variables.").size());
        if (!path.starts_with(key)) continue;
        path.remove_prefix(key.size());
        // The name must end here or go on with a member. For the key "site", "site.host" leaves
        // ".host" and matches, while "sitename" leaves "name" and does not.
        if (path.empty() || path.front() == '.') return true;
      }
      return false;
    }
    case json::Kind::kArray:
      return std::any_of(value.items().begin(), value.items().end(),
                         [&](const json::Value& item) { return hasVariableReference(item, key); });
    case json::Kind::kObject:
      return std::any_of(
          value.object().members().begin(), value.object().members().end(),
          [&](const json::Member& m) { return hasVariableReference(m.value, key); });
    default:
      return false;
  }
}

bool variableShownInStep(const config::Workflow& definition, std::string_view key) {
  for (const config::WorkflowStep& step : definition.steps) {
    // A reference in an inert step does not count, so the change of such a variable is still
    // listed by itself.
    if (Inert(step)) continue;
    for (const json::Member& m : step.with.members()) {
      if (hasVariableReference(m.value, key)) return true;
    }
    // A condition can refer to a variable on either side, even when no input does.
    if (step.when && (hasVariableReference(step.when->left, key) ||
                      hasVariableReference(step.when->right, key))) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> variableChanges(const config::Workflow& definition,
                                         const json::Object& previous, const json::Object& next) {
  // The sorted set merges both sides, so each name is handled once and the order does not depend
  // on the order in the JSON.
  IDSet names;
  for (const json::Member& m : previous.members()) names.insert(m.key);
  for (const json::Member& m : next.members()) names.insert(m.key);
  std::vector<std::string> texts;
  for (const std::string& name : names) {
    // Null means that this side lacks the variable. Each name comes from one of the two objects,
    // so at most one pointer is null.
    const json::Value* before = previous.Find(name);
    const json::Value* after = next.Find(name);
    if (before != nullptr && after != nullptr && same(*before, *after)) continue;
    if (variableShownInStep(definition, name)) continue;
    if (after != nullptr) {
      texts.push_back(fmt::format("{} variable {} to {}", before != nullptr ? "changes" : "sets",
                                  name, displayValue(*after)));
    } else {
      texts.push_back("removes variable " + name);
    }
  }
  return texts;
}

std::vector<std::string> removedStrings(const std::vector<std::string>& previous,
                                        const std::vector<std::string>& next) {
  std::vector<std::string> removed;
  for (const std::string& name : previous) {
    // A name that stands twice in `previous` and not in `next` is returned twice; names that only
    // `next` has are ignored.
    if (std::find(next.begin(), next.end(), name) == next.end()) removed.push_back(name);
  }
  return removed;
}

WorkflowMarks reviewWorkflows(const config::Config& cur, const config::Config& next,
                              const workflow::Registry& registry, Review& review) {
  WorkflowMarks marks;
  // The index holds pointers into `next`, which must outlive the returned marks.
  marks.proposed = IndexByID(next.workflows);
  const ByID<config::Workflow> current = IndexByID(cur.workflows);
  // Items follow the proposal's order; deletions come after them, in the current configuration's
  // order.
  for (const config::Workflow& proposed : next.workflows) {
    ReviewWorkflow(cur, next, proposed, Find(current, proposed.id), registry, review,
                   marks.reviewedWorkflows);
  }
  for (const config::Workflow& old : cur.workflows) {
    if (Find(marks.proposed, old.id) != nullptr) continue;
    // Deletion is reported whatever the steps do, inert or not; secret names only add the stored
    // values to the text.
    if (old.secret_refs.empty()) {
      review.add("workflow", old.id, "Delete workflow {}", old.id);
    } else {
      review.add("workflow", old.id, "Delete workflow {} and permanently delete stored values for {}",
                 old.id, compact(old.secret_refs));
    }
  }
  return marks;
}

}  // namespace corvane::impact
