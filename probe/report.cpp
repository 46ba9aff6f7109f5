#include "probe/report.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>

#include "base/ascii.h"

namespace qorva::probe {
namespace {

// The encoder writes into a buffer its caller has sized for the longest
// text: every write below returns the end of what it wrote.

// The longest number text: a sign, 17 digits, "0." and five zeros
// ("-0.0000012345678901234567"), or a point, "e-" and three exponent digits.
constexpr std::size_t kMostNumber = 32;
constexpr std::size_t kMostUnsigned = 20;  // 18446744073709551615
// A byte of a string becomes at most six ("\u00XX").
constexpr std::size_t kMostPerByte = 6;

char* writeUnsigned(char* p, std::uint64_t v) { return std::to_chars(p, p + kMostUnsigned, v).ptr; }

char* writeText(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// What a byte below 0x80 turns into inside a JSON string: 0 = itself,
// otherwise the second character of a two-character escape ('u' for the
// six-character "\u00xx" form).
constexpr std::array<char, 128> kAsciiEscape = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}();

constexpr bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence (RFC 3629) that starts at `p`,
// whose first byte is at least 0x80; 0 when none starts there.
std::size_t wellFormedLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  // Bounds of the second byte; every later byte is 0x80..0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t len;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0)
      lo = 0xA0;  // shorter forms are overlong
    else if (b0 == 0xED)
      hi = 0x9F;  // U+D800..U+DFFF are surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0)
      lo = 0x90;  // overlong
    else if (b0 == 0xF4)
      hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;  // continuation byte, C0/C1 (always overlong), F5..FF
  }
  if (avail < len || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (!isContinuation(p[i])) return 0;
  }
  return len;
}

char* writeKey(char* p, std::string_view key) {
  *p++ = '"';
  p = writeText(p, key);
  *p++ = '"';
  *p++ = ':';
  return p;
}

// A finite double in ECMAScript Number::toString layout; at most kMostNumber bytes.
char* writeNumber(char* p, double v) {
  if (!std::isfinite(v)) [[unlikely]] {
    // Never reached by a record (every reading is finite); JSON has no
    // infinity or NaN, and an ECMAScript JSON encoder writes null for them.
    return writeText(p, "null");
  }
  if (v == 0) {  // -0 included
    *p++ = '0';
    return p;
  }
  // Shortest round-trip digits, as "d[.ddd]e±XX".
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* s = sci;
  if (*s == '-') {
    *p++ = '-';
    ++s;
  }
  char digits[20];
  int k = 0;  // number of significant digits
  while (s != res.ptr && *s != 'e') {
    if (*s != '.') digits[k++] = *s;
    ++s;
  }
  ++s;  // past 'e'
  int exp10 = 0;
  std::from_chars(*s == '+' ? s + 1 : s, res.ptr, exp10);
  // The value is 0.d1d2...dk × 10^n.
  const int n = exp10 + 1;
  const auto run = [&p](const char* from, int count) {
    p = writeText(p, std::string_view(from, static_cast<std::size_t>(count)));
  };
  const auto zeros = [&p](int count) {
    std::memset(p, '0', static_cast<std::size_t>(count));
    p += count;
  };

  if (k <= n && n <= 21) {  // whole number below 1e21
    run(digits, k);
    zeros(n - k);
  } else if (0 < n && n <= 21) {  // point inside the digits
    run(digits, n);
    *p++ = '.';
    run(digits + n, k - n);
  } else if (-6 < n && n <= 0) {  // at least 1e-6 and below 1
    *p++ = '0';
    *p++ = '.';
    zeros(-n);
    run(digits, k);
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      run(digits + 1, k - 1);
    }
    *p++ = 'e';
    const int e = n - 1;
    *p++ = e < 0 ? '-' : '+';
    p = writeUnsigned(p, static_cast<std::uint64_t>(e < 0 ? -e : e));
  }
  return p;
}

// `text` as a JSON string, quotes included; at most 2 + kMostPerByte bytes per byte of text.
char* writeString(char* p, std::string_view text) {
  *p++ = '"';
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const auto* run = begin;  // start of bytes not yet written
  const auto* s = begin;
  auto flush = [&] {
    p = writeText(
        p, std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(s - run)));
  };

  while (s != end) {
    const unsigned char b = *s;
    if (b < 0x80) {
      const char esc = kAsciiEscape[b];
      if (esc == 0) [[likely]] {
        ++s;
        continue;
      }
      flush();
      *p++ = '\\';
      if (esc == 'u') {
        p = writeText(p, "u00");
        *p++ = ascii::hexDigit(b >> 4u);
        *p++ = ascii::hexDigit(b & 0xFu);
      } else {
        *p++ = esc;
      }
      run = ++s;
      continue;
    }
    const std::size_t len = wellFormedLength(s, end);
    if (len == 0) {
      flush();
      p = writeText(p, "\\ufffd");
      run = ++s;
    } else if (len == 3 && b == 0xE2 && s[1] == 0x80 && (s[2] == 0xA8 || s[2] == 0xA9)) {
      // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR
      flush();
      p = writeText(p, s[2] == 0xA8 ? "\\u2028" : "\\u2029");
      s += 3;
      run = s;
    } else {
      s += len;
    }
  }
  flush();
  *p++ = '"';
  return p;
}

// Keys, punctuation and six numbers at their longest; the node ID comes on top.
constexpr std::size_t kMostRecord = 128 + 3 * kMostNumber + 3 * kMostUnsigned;

}  // namespace

void appendNumber(std::string& out, double v) {
  char buf[kMostNumber];
  out.append(buf, writeNumber(buf, v));
}

void appendString(std::string& out, std::string_view text) {
  std::unique_ptr<char[]> buf(new char[2 + kMostPerByte * text.size()]);
  out.append(buf.get(), writeString(buf.get(), text));
}

std::string encodeReport(const ReportData& r) {
  // On the stack unless the node ID is long enough to need more.
  char local[512];
  const std::size_t most = kMostRecord + kMostPerByte * r.NodeID.size();
  std::unique_ptr<char[]> heap;
  if (most > sizeof local) [[unlikely]]
    heap.reset(new char[most]);
  char* const begin = heap ? heap.get() : local;
  char* p = begin;
  *p++ = '{';
  p = writeKey(p, "node_id");
  p = writeString(p, r.NodeID);
  *p++ = ',';
  p = writeKey(p, "cpu_usage");
  p = writeNumber(p, r.CPUUsage);
  *p++ = ',';
  p = writeKey(p, "mem_usage");
  p = writeNumber(p, r.MemUsage);
  *p++ = ',';
  p = writeKey(p, "disk_usage");
  p = writeNumber(p, r.DiskUsage);
  *p++ = ',';
  p = writeKey(p, "net_in");
  p = writeUnsigned(p, r.NetIn);
  *p++ = ',';
  p = writeKey(p, "net_out");
  p = writeUnsigned(p, r.NetOut);
  *p++ = ',';
  p = writeKey(p, "uptime");
  p = writeUnsigned(p, r.Uptime);
  *p++ = '}';
  return std::string(begin, p);
}

}  // namespace qorva::probe
