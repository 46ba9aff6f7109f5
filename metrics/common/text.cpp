#include "metrics/common/text.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string>

#include "base/ascii.h"

namespace qorva::common {

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  FieldSplitter split(text);
  std::string_view field;
  while (split.next(field)) fields.push_back(field);
  return fields;
}

std::string_view trimUnicodeSpaceAtEnds(std::string_view s) noexcept {
  for (;;) {
    s.remove_prefix(static_cast<std::size_t>(skipBlanks(s.data(), s.data() + s.size()) - s.data()));
    const std::size_t n = leadingSpaceLen(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (std::size_t n = trailingSpaceLen(s)) s.remove_suffix(n);
  return s;
}

NumError parseUint64(std::string_view text, std::uint64_t& out) noexcept {
  if (text.empty()) return NumError::Syntax;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return NumError::Syntax;
    if (!ascii::appendDecimalDigit(value, static_cast<unsigned>(c - '0'))) return NumError::Range;
  }
  out = value;
  return NumError::None;
}

namespace {

// The "C" locale, made once: strtod_l then reads '.' as the decimal point
// whatever the process locale says.
locale_t cLocale() noexcept {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t{});
  return loc;
}

}  // namespace

NumError parseFloat(std::string_view text, double& out) noexcept {
  if (text.empty()) return NumError::Syntax;
  // strtod_l needs a terminated copy. An embedded NUL ends the number early,
  // which the whole-text check below rejects.
  char small[128];
  std::string large;
  const char* begin;
  if (text.size() < sizeof small) {
    std::memcpy(small, text.data(), text.size());
    small[text.size()] = '\0';
    begin = small;
  } else {
    try {
      large.assign(text);
    } catch (...) {
      return NumError::Syntax;
    }
    begin = large.c_str();
  }
  // strtod skips leading white space; a field never starts with it, but a
  // caller's text might.
  if (ascii::isSpace(begin[0])) return NumError::Syntax;
  const locale_t loc = cLocale();
  if (loc == locale_t{}) return NumError::Syntax;
  char* end = nullptr;
  const double v = strtod_l(begin, &end, loc);
  if (end != begin + text.size()) return NumError::Syntax;
  out = v;
  return NumError::None;
}

Failure numberFailure(std::string_view text, NumError error) {
  constexpr std::size_t kMaxQuoted = 64;
  std::string message = "parsing \"";
  if (text.size() > kMaxQuoted) {
    message.append(text.substr(0, kMaxQuoted));
    message += "...";
  } else {
    message.append(text);
  }
  message += error == NumError::Range ? "\": value out of range" : "\": invalid syntax";
  return Failure{std::move(message), 0};
}

}  // namespace qorva::common
