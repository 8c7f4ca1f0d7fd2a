/*
 * Joins a fixed kind prefix and the given ids with colons; ids are copied in verbatim, so the same
 * ids always give the same key for stored data.
 */
#include "config/secret_refs.h"

#include <fmt/format.h>

namespace corvane::config {

std::string OutputSecretRef(std::string_view deployment_id, std::string_view output_id) {
  return fmt::format("output:{}:{}", deployment_id, output_id);
}

std::string WorkflowSecretRef(std::string_view workflow_id, std::string_view name) {
  return fmt::format("workflow:{}:{}", workflow_id, name);
}

std::string FileMonitorSecretRef(std::string_view file_monitor_id) {
  return fmt::format("file-monitor:{}", file_monitor_id);
}

}  // namespace corvane::config
