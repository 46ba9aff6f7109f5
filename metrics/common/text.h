#pragma once
// Text helpers for the proc parsers: white space, field splitting and line
// splitting over string_views (no allocation), and strict number reading.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/result.h"

namespace qorva::common {

/// The first byte at or after `p` that is not a blank (' '), or `end`. Proc
/// files pad their columns with runs of blanks; this looks at eight bytes at
/// a time.
inline const char* skipBlanks(const char* p, const char* end) noexcept {
  constexpr std::uint64_t kBlanks = 0x2020202020202020;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (const std::uint64_t diff = word ^ kBlanks; diff != 0) {
      if constexpr (std::endian::native == std::endian::little)
        return p + std::countr_zero(diff) / 8;
      else
        return p + std::countl_zero(diff) / 8;
    }
    p += 8;
  }
  while (p < end && *p == ' ') ++p;
  return p;
}

/// Length in bytes of the white-space character that `s` starts with, 0 when
/// it starts with none. White space is ASCII \t \n \v \f \r and space, and the
/// UTF-8 forms of U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
/// U+202F, U+205F and U+3000. Malformed UTF-8 is never white space.
inline std::size_t leadingSpaceLen(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) return ascii::isSpace(static_cast<char>(c0)) ? 1 : 0;
  if (s.size() < 2) return 0;
  const auto c1 = static_cast<unsigned char>(s[1]);
  if (c0 == 0xC2) return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;
  if (s.size() < 3) return 0;
  const auto c2 = static_cast<unsigned char>(s[2]);
  switch (c0) {
    case 0xE1:  // U+1680
      return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;
    case 0xE2:
      if (c1 == 0x80)  // U+2000..U+200A, U+2028, U+2029, U+202F
        return ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) ? 3 : 0;
      return (c1 == 0x81 && c2 == 0x9F) ? 3 : 0;  // U+205F
    case 0xE3:                                    // U+3000
      return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;
    default: return 0;
  }
}

/// Length in bytes of the white-space character that `s` ends with, 0 when
/// it ends with none.
inline std::size_t trailingSpaceLen(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return ascii::isSpace(static_cast<char>(last)) ? 1 : 0;
  // Every multi-byte space is 2 or 3 bytes whose first byte is a lead byte,
  // so the only candidates are the last 2 and the last 3 bytes.
  if (s.size() >= 2 && leadingSpaceLen(s.substr(s.size() - 2)) == 2) return 2;
  if (s.size() >= 3 && leadingSpaceLen(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

/// trimUnicodeSpace for a text that may need trimming.
std::string_view trimUnicodeSpaceAtEnds(std::string_view s) noexcept;

/// `s` without white space (ASCII and Unicode, as leadingSpaceLen) at either end.
inline std::string_view trimUnicodeSpace(std::string_view s) noexcept {
  // Printable ASCII at both ends, the usual case, has nothing to trim.
  const auto printable = [](char c) { return c > ' ' && c < '\x7f'; };
  if (!s.empty() && printable(s.front()) && printable(s.back())) return s;
  return trimUnicodeSpaceAtEnds(s);
}

/// Walks the fields of a text separated by runs of white space; white space
/// at either end yields no empty field. The fields view the text.
class FieldSplitter {
 public:
  explicit FieldSplitter(std::string_view text) noexcept : rest_(text) {}

  /// Stores the next field in `field`; false when there is none left.
  bool next(std::string_view& field) noexcept {
    const char* p = skipSpace(rest_.data(), rest_.data() + rest_.size());
    const char* end = rest_.data() + rest_.size();
    if (p == end) {
      rest_ = {};
      return false;
    }
    const char* stop = fieldEnd(p, end);
    field = std::string_view(p, static_cast<std::size_t>(stop - p));
    rest_ = std::string_view(stop, static_cast<std::size_t>(end - stop));
    return true;
  }

  /// The first byte at or after `p` that is not white space.
  static const char* skipSpace(const char* p, const char* end) noexcept {
    p = skipBlanks(p, end);
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x80) {
        if (!ascii::isSpace(static_cast<char>(c))) break;
        ++p;
      } else {
        const std::size_t n =
            leadingSpaceLen(std::string_view(p, static_cast<std::size_t>(end - p)));
        if (n == 0) break;
        p += n;
      }
    }
    return p;
  }

  /// The first white-space byte at or after `p`, or `end`.
  static const char* fieldEnd(const char* p, const char* end) noexcept {
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x80) {
        if (ascii::isSpace(static_cast<char>(c))) break;
      } else if (leadingSpaceLen(std::string_view(p, static_cast<std::size_t>(end - p))) != 0) {
        break;
      }
      ++p;
    }
    return p;
  }

 private:
  std::string_view rest_;
};

/// Moves `p` past the decimal digits it points at, at most 19 of them (their
/// value always fits 64 bits), and returns their value.
inline std::uint64_t readDigits19(const char*& p, const char* end) noexcept {
  const char* const stop = end - p > 19 ? p + 19 : end;
  std::uint64_t v = 0;
  for (unsigned d; p < stop && (d = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9; ++p)
    v = v * 10 + d;
  return v;
}

/// Reads the field that starts at `p` when it is decimal digits up to white
/// space or `end` and its value fits 64 bits: stores the value in `out`,
/// moves `p` to the field's end and returns true. Otherwise returns false
/// and leaves `p` where it was; parseUint64 on the whole field tells why.
/// Finding the field and reading it take one pass.
inline bool readUint64Field(const char*& p, const char* end, std::uint64_t& out) noexcept {
  const char* q = p;
  // Only a field of more than 19 digits can overflow.
  std::uint64_t v = readDigits19(q, end);
  for (unsigned d; q < end && (d = static_cast<unsigned char>(*q) - unsigned{'0'}) <= 9; ++q)
    if (!ascii::appendDecimalDigit(v, d)) return false;
  if (q == p || FieldSplitter::fieldEnd(q, end) != q) return false;
  p = q;
  out = v;
  return true;
}

/// All fields of `text` (see FieldSplitter).
std::vector<std::string_view> splitFields(std::string_view text);

/// Walks the lines of a text: each line is the text up to the next '\n',
/// without it; text after the last '\n' is a last line when it is not empty.
/// A '\r' before the '\n' stays in the line.
class LineSplitter {
 public:
  explicit LineSplitter(std::string_view text) noexcept : rest_(text) {}

  /// Stores the next line in `line`; false when there is none left.
  bool next(std::string_view& line) noexcept {
    if (rest_.empty()) return false;
    const void* nl = std::memchr(rest_.data(), '\n', rest_.size());
    if (nl == nullptr) {
      line = rest_;
      rest_ = {};
      return true;
    }
    const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - rest_.data());
    line = rest_.substr(0, len);
    rest_.remove_prefix(len + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

/// How often `c` occurs in `text`. Steps from one occurrence to the next with
/// memchr, which for lines of proc text is many times cheaper than looking
/// at every byte.
inline std::size_t countByte(std::string_view text, char c) noexcept {
  std::size_t n = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (const void* hit = std::memchr(p, c, static_cast<std::size_t>(end - p))) {
    p = static_cast<const char*>(hit) + 1;
    ++n;
  }
  return n;
}

/// Outcome of reading a number.
enum class NumError { None, Syntax, Range };

/// Strict unsigned decimal: one or more digits 0-9 and nothing else, at most
/// 18446744073709551615. Leading zeros are allowed.
NumError parseUint64(std::string_view text, std::uint64_t& out) noexcept;

/// General floating-point text, independent of the locale: optional sign,
/// decimal digits with an optional fraction and exponent, hexadecimal
/// floating point ("0x1.8p3"), or the words "inf", "infinity" and "nan" in
/// any case. The whole text must be consumed. Overflow reads as an infinity
/// and underflow as zero or a subnormal; the caller decides about them.
NumError parseFloat(std::string_view text, double& out) noexcept;

/// The failure for `text` that did not read as a number:
/// `parsing "<text>": invalid syntax` or `...: value out of range`
/// (long texts are cut in the message).
[[gnu::cold]] Failure numberFailure(std::string_view text, NumError error);

}  // namespace qorva::common
