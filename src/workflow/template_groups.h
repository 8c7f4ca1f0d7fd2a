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

}  // namespace corvane::workflow
