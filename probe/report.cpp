#include "probe/report.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>

#include "base/ascii.h"
#include "base/placement.h"

namespace qorva::probe {
namespace {

QORVA_HOT void appendUnsigned(std::string& out, std::uint64_t v) {
  char buf[20];  // 18446744073709551615 has twenty digits
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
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
QORVA_HOT std::size_t wellFormedLength(const unsigned char* p, const unsigned char* end) {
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

QORVA_HOT void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

QORVA_HOT void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // Never reached by a record (every reading is finite); JSON has no
    // infinity or NaN, and an ECMAScript JSON encoder writes null for them.
    out += "null";
    return;
  }
  if (v == 0) {  // -0 included
    out += '0';
    return;
  }
  // Shortest round-trip digits, as "d[.ddd]e±XX".
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int k = 0;  // number of significant digits
  while (p != res.ptr && *p != 'e') {
    if (*p != '.') digits[k++] = *p;
    ++p;
  }
  ++p;  // past 'e'
  int exp10 = 0;
  std::from_chars(*p == '+' ? p + 1 : p, res.ptr, exp10);
  // The value is 0.d1d2...dk × 10^n.
  const int n = exp10 + 1;

  if (k <= n && n <= 21) {  // whole number below 1e21
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {  // point inside the digits
    out.append(digits, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (-6 < n && n <= 0) {  // at least 1e-6 and below 1
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out += 'e';
    const int e = n - 1;
    out += e < 0 ? '-' : '+';
    appendUnsigned(out, static_cast<std::uint64_t>(e < 0 ? -e : e));
  }
}

QORVA_HOT void appendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const auto* run = begin;  // start of bytes not yet written
  const auto* p = begin;
  auto flush = [&] {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  };

  while (p != end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      const char esc = kAsciiEscape[b];
      if (esc == 0) {
        ++p;
        continue;
      }
      flush();
      if (esc == 'u') {
        const char u[6] = {
            '\\', 'u', '0', '0', ascii::hexDigit(b >> 4u), ascii::hexDigit(b & 0xFu)};
        out.append(u, sizeof u);
      } else {
        const char e[2] = {'\\', esc};
        out.append(e, sizeof e);
      }
      run = ++p;
      continue;
    }
    const std::size_t len = wellFormedLength(p, end);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      run = ++p;
    } else if (len == 3 && b == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR
      flush();
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
      run = p;
    } else {
      p += len;
    }
  }
  flush();
  out += '"';
}

QORVA_HOT std::string encodeReport(const ReportData& r) {
  std::string out;
  // Keys, punctuation and seven values at their longest fit well within this.
  out.reserve(200 + r.NodeID.size());
  out += '{';
  appendKey(out, "node_id");
  appendString(out, r.NodeID);
  out += ',';
  appendKey(out, "cpu_usage");
  appendNumber(out, r.CPUUsage);
  out += ',';
  appendKey(out, "mem_usage");
  appendNumber(out, r.MemUsage);
  out += ',';
  appendKey(out, "disk_usage");
  appendNumber(out, r.DiskUsage);
  out += ',';
  appendKey(out, "net_in");
  appendUnsigned(out, r.NetIn);
  out += ',';
  appendKey(out, "net_out");
  appendUnsigned(out, r.NetOut);
  out += ',';
  appendKey(out, "uptime");
  appendUnsigned(out, r.Uptime);
  out += '}';
  return out;
}

}  // namespace qorva::probe
