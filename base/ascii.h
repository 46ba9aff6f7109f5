#pragma once
// ASCII character rules shared by every layer: classes, case, hex digits
// and bytes in hex, overflow-checked decimal digits, and the ASCII
// white-space trim. None of them looks at the locale.

#include <cstddef>
#include <cstdint>
#include <optional>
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

/// Appends `bytes` in hex, two digits a byte, high half first; lower case
/// unless `upper`.
inline void appendHex(std::string& out, std::string_view bytes, bool upper = false) {
  out.reserve(out.size() + 2 * bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += hexDigit(b >> 4u, upper);
    out += hexDigit(b & 0xFu, upper);
  }
}

/// The bytes that `hex` spells, two digits (either case) a byte, high half
/// first; nullopt for an odd number of digits or a byte that is none.
inline std::optional<std::string> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]);
    const int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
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
