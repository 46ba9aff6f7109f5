#pragma once
// A plain reference UTF-8 decoder (RFC 3629) for the fuzz targets' oracles,
// written without looking at how the code under test does it.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qorva::fuzz {

/// One unit of a byte string: a well-formed UTF-8 sequence, or one byte
/// that does not begin one (codePoint -1).
struct Utf8Unit {
  std::size_t length;
  long codePoint;
};

/// The unit starting at s[0]; s is not empty.
inline Utf8Unit decodeUtf8(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {1, b0};
  std::size_t len;
  long cp;
  long min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {1, -1};
  }
  if (s.size() < len) return {1, -1};
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {1, -1};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {1, -1};
  return {len, cp};
}

/// The white-space code points: ASCII \t \n \v \f \r and space, and
/// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
/// U+3000.
inline bool isWhiteSpace(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

/// `cp` in UTF-8, appended to `out`.
template <class String>
void appendUtf8(String& out, long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

/// The fields of `text` between runs of white space, decoded forwards.
inline std::vector<std::string_view> referenceFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Unit u = decodeUtf8(text.substr(i));
    const bool space = u.codePoint >= 0 && isWhiteSpace(u.codePoint);
    if (space && start != std::string_view::npos) {
      fields.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += u.length;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

/// `text` without white space at either end, decoded forwards.
inline std::string_view referenceTrim(std::string_view text) {
  std::size_t first = std::string_view::npos, last = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Unit u = decodeUtf8(text.substr(i));
    if (!(u.codePoint >= 0 && isWhiteSpace(u.codePoint))) {
      if (first == std::string_view::npos) first = i;
      last = i + u.length;
    }
    i += u.length;
  }
  if (first == std::string_view::npos) return text.substr(0, 0);
  return text.substr(first, last - first);
}

/// The lines of a text: up to each '\n', without it; text after the last
/// '\n' is a line when not empty.
inline std::vector<std::string_view> referenceLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

/// Strict unsigned decimal: digits only, at most 2^64 - 1.
inline bool referenceUint64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  unsigned __int128 v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT64_MAX) return false;
  }
  out = static_cast<std::uint64_t>(v);
  return true;
}

}  // namespace qorva::fuzz
