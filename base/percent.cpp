#include "base/percent.h"

#include "base/ascii.h"

namespace qorva {

std::optional<std::string> percentDecode(std::string_view text, PercentRules rules) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int hi = i + 2 < text.size() ? ascii::hexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? ascii::hexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (!rules.badEscapesKept) return std::nullopt;
      out += '%';
      continue;
    }
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0' && !rules.nulAllowed) return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

}  // namespace qorva
