// The catalogue: the template groups in catalogue order, each template changed by the catalogue
// guards, and the cloning of a template into a new workflow.
#include <algorithm>
#include <utility>

#include "base/json/bind.h"
#include "workflow/template.h"
#include "workflow/template_groups.h"
#include "workflow/template_upgrades.h"

namespace corvane::workflow {
namespace {

using TemplateGroup = std::vector<Template> (*)();

// The groups in catalogue order. A new group is one line here (and its declaration in
// template_groups.h).
constexpr TemplateGroup kGroups[] = {
    genericTemplates,
    linuxServiceTemplates,
    microsoftServiceTemplates,
    RemoteTemplates,
};

}  // namespace

std::vector<Template> Catalog() {
  std::vector<Template> out;
  for (TemplateGroup group : kGroups) {
    std::vector<Template> templates = group();
    for (Template& t : templates) out.push_back(std::move(t));
  }
  for (Template& t : out) {
    addStoreCleanup(t);
    addFirstIssuanceGuard(t);
    addSharedBindingGuard(t);
  }
  return out;
}

std::optional<config::Workflow> CloneTemplate(std::string_view id, std::string_view workflow_id,
                                              std::string_view name,
                                              const base::json::Object& variables) {
  std::vector<Template> catalog = Catalog();
  auto t = std::find_if(catalog.begin(), catalog.end(), [&](const Template& c) {
    return c.id == id && std::find(c.platforms.begin(), c.platforms.end(), "windows") !=
                             c.platforms.end();
  });
  if (t == catalog.end()) return std::nullopt;
  // A copy through the JSON text shares nothing with the catalogue, whatever the record holds.
  config::Workflow copy;
  (void)base::json::Bind(base::json::ToValue(t->workflow), copy);
  copy.id = std::string(workflow_id);
  copy.name = std::string(name);
  copy.vendor_managed = false;
  for (const base::json::Member& m : variables.members()) copy.variables.Set(m.key, m.value);
  return copy;
}

}  // namespace corvane::workflow
