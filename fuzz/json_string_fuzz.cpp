// The JSON text encoder: for any bytes, appendString writes one valid JSON
// string (RFC 8259, read by a strict decoder here), which decodes to the
// input with each byte that does not begin a well-formed UTF-8 sequence
// replaced by U+FFFD, and which shows none of "<>&", U+2028, U+2029 or a
// control byte raw.

#include <optional>
#include <string>

#include "base/ascii.h"
#include "fuzz_check.h"
#include "probe/report.h"
#include "utf8_ref.h"

using namespace qorva;

namespace {

std::optional<long> readHex4(std::string_view s, std::size_t& i) {
  if (s.size() - i < 4) return std::nullopt;
  long v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = ascii::hexValue(s[i++]);
    if (h < 0) return std::nullopt;
    v = v * 16 + h;
  }
  return v;
}

// Decodes `json`, which must be exactly one JSON string, to UTF-8. Raw bytes
// must be well-formed UTF-8 and no control character; "\u" escapes of
// surrogates must pair up.
std::optional<std::string> decodeJSONString(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  std::string out;
  std::size_t i = 1;
  const std::size_t end = json.size() - 1;
  while (i < end) {
    const unsigned char c = static_cast<unsigned char>(json[i]);
    if (c == '"' || c < 0x20) return std::nullopt;
    if (c >= 0x80) {
      const fuzz::Utf8Unit u = fuzz::decodeUtf8(json.substr(i, end - i));
      if (u.codePoint < 0) return std::nullopt;
      out.append(json.substr(i, u.length));
      i += u.length;
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (++i >= end) return std::nullopt;
    const char e = json[i++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        const std::string_view body = json.substr(0, end);
        std::optional<long> cp = readHex4(body, i);
        if (!cp) return std::nullopt;
        if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;  // lone low surrogate
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (body.size() - i < 6 || body[i] != '\\' || body[i + 1] != 'u') return std::nullopt;
          i += 2;
          const std::optional<long> low = readHex4(body, i);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        fuzz::appendUtf8(out, *cp);
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// The input with every byte that does not begin a well-formed sequence
// replaced by U+FFFD, one replacement per byte.
std::string replaceInvalid(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const fuzz::Utf8Unit u = fuzz::decodeUtf8(text.substr(i));
    if (u.codePoint < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, u.length));
    }
    i += u.length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  std::string out = "{\"k\":";  // appending keeps what is already there
  probe::appendString(out, text);
  FUZZ_CHECK(out.compare(0, 5, "{\"k\":") == 0);
  const std::string_view json = std::string_view(out).substr(5);

  const std::optional<std::string> decoded = decodeJSONString(json);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(*decoded == replaceInvalid(text));

  for (const char c : json) {
    FUZZ_CHECK(c != '<' && c != '>' && c != '&');
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  }
  FUZZ_CHECK(json.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(json.find("\xE2\x80\xA9") == std::string_view::npos);
  return 0;
}
