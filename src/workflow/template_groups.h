// The groups of the template catalogue, each built in a file of its own (<group>_templates.cc).
// A new group joins the catalogue with its declaration here and one line in the group table of
// catalog.cc. Every call builds the group's templates afresh.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workflow/template.h"

namespace corvane::workflow {

// The eleven generic, IIS and file-service templates.
std::vector<Template> genericTemplates();

// One template that writes a file or keystore, restarts or reloads a service and checks that the
// service's endpoint serves the new certificate.
Template fileServiceTemplate(std::string id, std::string name, std::vector<std::string> platforms,
                             std::string format, std::string serviceAction);

// The eight Linux starter-hook templates, in the order of the starter kinds.
std::vector<Template> linuxServiceTemplates();
Template linuxServiceTemplate(std::string_view kind);
// kind + "-standard".
std::string LinuxServiceTemplateID(std::string_view kind);

// One Microsoft-service template before it is built: the role's own settings and the extra
// inputs of its bind step.
struct windowsServiceTemplate {
  std::string id{};
  std::string name{};
  std::string service{};      // the role's id in the binding table
  std::string description{};  // the first part; the built template adds the fixed sentences
  std::vector<TemplateField> fields{};
  base::json::Object binding{};  // extra inputs of the bind step
  std::string readers{};  // field naming the account that must read the private key; empty: none
  int64_t checkPort = 0;  // TLS port of the optional endpoint check; 0: no check

  // The template: issue, install in LocalMachine\My and bind, plus the optional endpoint check
  // that runs only when the host variable is set.
  Template toTemplate() const;
};

// The fourteen Microsoft-service templates, in the order of the binding table.
std::vector<Template> microsoftServiceTemplates();

// The five network-appliance templates, one per built-in appliance driver.
std::vector<Template> RemoteTemplates();

// One appliance template. `vendor_fields` come between the management address and the TLS
// settings; `options` are the deploy step's driver options.
Template applianceTemplate(std::string id, std::string name, std::string description,
                           std::string driver, std::string kind, std::string credential_label,
                           std::vector<TemplateField> vendor_fields, base::json::Object options);

}  // namespace corvane::workflow
