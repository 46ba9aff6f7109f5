#pragma once
// Percent-decoding ("%2F" to "/") of URL parts and request paths.

#include <optional>
#include <string>
#include <string_view>

namespace qorva {

/// What percentDecode accepts besides plain bytes and "%" with two hex
/// digits (either case). A "+" is never a space: that is form encoding,
/// which no caller reads.
struct PercentRules {
  /// "%00" decodes to a NUL byte; otherwise it refuses the text (a NUL would
  /// cut the text short where it becomes a C string: a path, a name).
  bool nulAllowed = false;
  /// A "%" without two hex digits after it stays as written; otherwise it
  /// refuses the text.
  bool badEscapesKept = false;
};

/// `text` with its escapes decoded; nullopt when the rules refuse it. With
/// both rules set it never fails.
std::optional<std::string> percentDecode(std::string_view text, PercentRules rules = {});

}  // namespace qorva
