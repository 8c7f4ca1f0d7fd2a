// Redaction: pattern redaction of free text (text.h), known secret values in captured output
// (values.h) and the log filter in front of every sink (handler.h).
#pragma once

#include "redact/handler.h"  // IWYU pragma: export
#include "redact/text.h"     // IWYU pragma: export
#include "redact/values.h"   // IWYU pragma: export
