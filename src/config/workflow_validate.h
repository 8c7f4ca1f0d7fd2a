// Shape and limits of a workflow document. Whether each step's action exists and whether its
// inputs fit are judged by the workflow engine when it plans a run, not here.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace corvane::config {

// Checks a workflow; the first rule broken gives the whole error (callers add their context,
// "workflow <id>: ..."). Changes nothing: callers normalise the deployment window first.
base::Status Validate(const Workflow& workflow);

// True for the condition operators a step's `when` may use: true, false, equals, notEquals,
// exists, notExists, contains, matches, lessThan, greaterThan and certificateChanged (exact
// letter case).
bool validCondition(std::string_view op);

}  // namespace corvane::config
