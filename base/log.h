#pragma once
// A program's line on standard error.

#include <string_view>

namespace qorva {

/// Writes "<program>: <text>\n" to standard error in one write, so that a
/// line from another thread does not land inside it; a failed write is
/// ignored.
void logLine(std::string_view program, std::string_view text);

}  // namespace qorva
