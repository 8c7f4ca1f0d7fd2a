// The program's one JSON module: value tree (value.h), strict and lenient readers (reader.h),
// writer (writer.h) and record binding with the strict decoding entry points (bind.h).
#pragma once

#include "base/json/bind.h"    // IWYU pragma: export
#include "base/json/reader.h"  // IWYU pragma: export
#include "base/json/value.h"   // IWYU pragma: export
#include "base/json/writer.h"  // IWYU pragma: export
