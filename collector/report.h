#pragma once
// The report a probe posts: one JSON object with exactly seven keys.

#include <string_view>

#include "base/result.h"
#include "collector/store.h"

namespace qorva::collector {

/// Parses and checks one report. On failure, `failure.message` is one short
/// line naming what is wrong (for the 400 answer) and `value` is unspecified.
Result<Report> parseReport(std::string_view body);

/// True when `text` is well-formed UTF-8 (no overlongs, no surrogates).
bool validUtf8(std::string_view text);

}  // namespace qorva::collector
