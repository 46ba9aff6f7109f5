#pragma once
// ASCII character rules shared by every layer: classes, case, hex digits,
// overflow-checked decimal digits, and the ASCII white-space trim. None of
// them looks at the locale.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qorva::ascii {

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
/// \t \n \v \f \r and space.
constexpr bool isSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

/// `c` in lower case when it is an ASCII capital letter; any other byte as it is.
constexpr char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `s` with its ASCII capital letters in lower case.
inline std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

/// Equality with ASCII letters compared without case.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
constexpr bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && equalsIgnoringCase(s.substr(0, prefix.size()), prefix);
}
constexpr bool endsWithIgnoringCase(std::string_view s, std::string_view suffix) noexcept {
  return s.size() >= suffix.size() &&
         equalsIgnoringCase(s.substr(s.size() - suffix.size()), suffix);
}

/// `s` without ASCII white space (isSpace) at either end.
constexpr std::string_view trimSpace(std::string_view s) noexcept {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

/// The hex digit of `nibble` (0-15), lower case unless `upper`.
constexpr char hexDigit(unsigned nibble, bool upper = false) noexcept {
  constexpr char kDigits[] = "0123456789abcdef0123456789ABCDEF";
  return kDigits[(nibble & 0xF) + (upper ? 16 : 0)];
}

/// The value of hex digit `c` in either case, -1 for any other byte.
constexpr int hexValue(char c) noexcept {
  if (isDigit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/// value = value * 10 + digit (0-9). False, with `value` unchanged, when the
/// result would not fit in 64 bits.
constexpr bool appendDecimalDigit(std::uint64_t& value, unsigned digit) noexcept {
  if (value > UINT64_MAX / 10 || (value == UINT64_MAX / 10 && digit > UINT64_MAX % 10))
    return false;
  value = value * 10 + digit;
  return true;
}

}  // namespace qorva::ascii
