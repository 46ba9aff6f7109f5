// The number layout: every finite double (the first 8 input bytes) is
// written as text that strtod reads back to the same double, with the
// shortest digits that do so, in the positional form when 1e-6 <= |v| < 1e21
// or v is 0, and in the exponent form otherwise.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "probe/report.h"

using namespace qorva;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// Significant digits of `m`, without trailing zeros.
std::string trimmedDigits(unsigned long long m) {
  std::string digits = std::to_string(m);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return digits;
}

// The shortest significant digits that read back as `v` (v > 0), without
// trailing zeros; of two candidates of one length, the nearer. For each
// length, printf's correctly rounded %e gives the nearer decimal; when it
// misses (the rounding interval of a power of two is lopsided), the decimal
// one unit in the last place on the other side of `v` may still hit.
std::string shortestDigits(double v) {
  char buf[64];
  for (int precision = 0; precision <= 16; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision, v);
    const double near = std::strtod(buf, nullptr);
    unsigned long long m = 0;
    const char* p = buf;
    for (; *p != 'e'; ++p)
      if (isDigit(*p)) m = m * 10 + static_cast<unsigned>(*p - '0');
    const int exp10 = std::atoi(p + 1) - precision;  // v ~ m * 10^exp10
    if (near == v) return trimmedDigits(m);
    const unsigned long long other = near < v ? m + 1 : m - 1;
    if (other == 0) continue;
    char alt[64];
    std::snprintf(alt, sizeof alt, "%llue%d", other, exp10);
    if (std::strtod(alt, nullptr) == v) return trimmedDigits(other);
  }
  return "";  // unreachable: 17 digits always read back
}

void checkLayout(std::string_view text, double v) {
  std::string_view t = text;
  if (std::signbit(v) && v != 0) {
    FUZZ_CHECK(!t.empty() && t[0] == '-');
    t.remove_prefix(1);
  }
  if (v == 0) {
    FUZZ_CHECK(text == "0");
    return;
  }
  const double mag = std::fabs(v);
  const bool positional = mag >= 1e-6 && mag < 1e21;
  const std::size_t e = t.find('e');
  std::string digits;  // significant digits as written
  if (positional) {
    FUZZ_CHECK(e == std::string_view::npos);
    const std::size_t dot = t.find('.');
    const std::string_view whole = t.substr(0, dot);
    FUZZ_CHECK(allDigits(whole));
    FUZZ_CHECK(whole.size() == 1 || whole[0] != '0');  // no leading zero
    FUZZ_CHECK((whole == "0") == (mag < 1));
    if (dot != std::string_view::npos) {
      const std::string_view frac = t.substr(dot + 1);
      FUZZ_CHECK(allDigits(frac));
      FUZZ_CHECK(frac.back() != '0');  // a fraction never ends in a zero
    } else {
      FUZZ_CHECK(mag == std::floor(mag));  // only whole numbers lack the point
    }
    for (const char c : t)
      if (isDigit(c)) digits += c;
    const std::size_t nz = digits.find_first_not_of('0');
    digits = digits.substr(nz);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  } else {
    FUZZ_CHECK(e != std::string_view::npos);
    const std::string_view mant = t.substr(0, e);
    const std::string_view exp = t.substr(e + 1);
    FUZZ_CHECK(!mant.empty() && isDigit(mant[0]) && mant[0] != '0');
    if (mant.size() > 1) {
      FUZZ_CHECK(mant[1] == '.');
      FUZZ_CHECK(allDigits(mant.substr(2)));
      FUZZ_CHECK(mant.back() != '0');
    }
    FUZZ_CHECK(exp.size() >= 2 && (exp[0] == '+' || exp[0] == '-'));
    FUZZ_CHECK(allDigits(exp.substr(1)) && exp[1] != '0');
    FUZZ_CHECK((exp[0] == '-') == (mag < 1));
    for (const char c : mant)
      if (isDigit(c)) digits += c;
  }
  FUZZ_CHECK(digits == shortestDigits(mag));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(double)) return 0;
  std::uint64_t bits;
  std::memcpy(&bits, data, sizeof bits);
  if (size > sizeof bits) {
    // A ninth byte moves the binary exponent near the layout's edges
    // (about 1e-9 to 1e24), where most of the rules meet.
    const std::uint64_t exponent = 1023 - 30 + data[sizeof bits] % 111;
    bits = (bits & ~(std::uint64_t{0x7FF} << 52)) | (exponent << 52);
  }
  double v;
  std::memcpy(&v, &bits, sizeof v);
  if (!std::isfinite(v)) return 0;

  std::string out = "[";
  probe::appendNumber(out, v);
  FUZZ_CHECK(out[0] == '[');
  const std::string text = out.substr(1);

  char* end = nullptr;
  const double back = std::strtod(text.c_str(), &end);
  FUZZ_CHECK(end == text.c_str() + text.size());
  FUZZ_CHECK(back == v);
  checkLayout(text, v);
  return 0;
}
