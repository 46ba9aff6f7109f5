#include "http/url.h"

#include <curl/curl.h>

#include "base/ascii.h"
#include "base/percent.h"
#include "http/curl_handles.h"

namespace qorva::http {

TargetURL::TargetURL() = default;
TargetURL::TargetURL(const TargetURL&) = default;
TargetURL::TargetURL(TargetURL&&) noexcept = default;
TargetURL& TargetURL::operator=(const TargetURL&) = default;
TargetURL& TargetURL::operator=(TargetURL&&) noexcept = default;
TargetURL::~TargetURL() = default;

namespace {

Result<TargetURL> fail(std::string message) {
  Result<TargetURL> r;
  r.failure.message = std::move(message);
  return r;
}

using ascii::isAlpha;
using ascii::isDigit;

// Length of a leading "scheme:" (the colon excluded), or 0 when `s` does not
// start with one (RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":").
std::size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Percent-encodes spaces and bytes above 0x7E from `from` on.
std::string encodeLoose(std::string_view s, std::size_t from) {
  std::string out(s.substr(0, from));
  for (std::size_t i = from; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == ' ' || b > 0x7E) {
      out += '%';
      out += ascii::hexDigit(b >> 4u, true);
      out += ascii::hexDigit(b & 0xFu, true);
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

std::string getPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  CurlString owned(raw);
  return std::string(owned.get());
}

std::string urlWithoutFragment(CURLU* u) {
  if (curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) return {};
  return getPart(u, CURLUPART_URL);
}

}  // namespace

Result<TargetURL> parseTargetURL(std::string_view url) {
  // libcurl takes C strings: it would read only up to a NUL byte.
  if (url.find('\0') != std::string_view::npos) return fail("NUL byte in URL");
  const std::size_t schemeLen = schemeLength(url);
  if (schemeLen == 0) return fail("URL without scheme");
  const std::string scheme = ascii::lowered(url.substr(0, schemeLen));
  if (scheme != "http" && scheme != "https")
    return fail("unsupported URL scheme \"" + scheme + "\"");
  if (url.substr(schemeLen + 1, 2) != "//") return fail("URL without \"//\" after the scheme");

  const std::size_t authorityStart = schemeLen + 3;
  std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  const std::size_t at = authority.rfind('@');
  const std::string_view hostPort =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (hostPort.empty() || hostPort[0] == ':') return fail("URL without host");
  // A host name takes no escapes (an address literal in brackets may, for
  // its zone): libcurl would decode them and connect to another name than
  // the one written.
  const bool bracketed = hostPort[0] == '[';
  if (!bracketed && hostPort.find('%') != std::string_view::npos) return fail("escape in URL host");

  TargetURL t;
  t.scheme = scheme;
  if (at != std::string_view::npos) {
    t.hasUserinfo = true;
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    // A NUL byte is a byte of the name or password: they travel in the
    // Authorization field, Base64-encoded, never as C strings.
    constexpr PercentRules kUserinfo{.nulAllowed = true};
    auto user = percentDecode(userinfo.substr(0, colon), kUserinfo);
    if (!user) return fail("invalid escape in URL");
    t.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percentDecode(userinfo.substr(colon + 1), kUserinfo);
      if (!password) return fail("invalid escape in URL");
      t.password = std::move(*password);
    }
  }

  // libcurl's parser sees the URL without user information, which is
  // decoded above (it would take the first "@" as its end, not the last).
  std::string text(url.substr(0, authorityStart));
  text += hostPort;
  text += encodeLoose(url.substr(authorityEnd), 0);
  CurlURL u(curl_url());
  if (!u) return fail("out of memory");
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    return fail(std::string("bad URL: ") + curl_url_strerror(rc));
  }
  t.host = getPart(u.get(), CURLUPART_HOST);
  if (t.host.empty()) return fail("URL without host");
  // libcurl rewrites numeric IPv4 forms ("127.1", "0x7f.1", "2130706433")
  // as dotted quads; the Host field and the proxy choice take the host as
  // written.
  if (!bracketed) t.host = std::string(hostPort.substr(0, hostPort.find(':')));
  // libcurl's parser keeps bytes above 0x7E in a host name, but its transfer
  // refuses them (there is no IDN conversion in the "C" locale):
  // refused here, they never reach the Host field or a Referer.
  for (const char c : t.host) {
    if (static_cast<unsigned char>(c) > 0x7E) return fail("URL host is not ASCII");
  }
  t.port = getPart(u.get(), CURLUPART_PORT);
  if (t.port.empty()) {
    t.portNumber = scheme == "https" ? 443 : 80;
  } else {
    unsigned long n = 0;
    for (char c : t.port) n = n * 10 + static_cast<unsigned>(c - '0');
    t.portNumber = static_cast<unsigned>(n);
  }
  t.requestURL = urlWithoutFragment(u.get());
  if (t.requestURL.empty()) return fail("bad URL");
  // What remains raw in the request URL (an address's zone, for one) must
  // still be printable ASCII: it is the request line and the Referer.
  for (const char c : t.requestURL) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return fail("URL is not printable ASCII");
  }
  return Result<TargetURL>{std::move(t), {}};
}

Result<TargetURL> resolveLocation(const TargetURL& base, std::string_view location) {
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) {
    location.remove_prefix(1);
  }
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) {
    location.remove_suffix(1);
  }
  if (location.empty()) return fail("empty Location");
  if (location.find('\0') != std::string_view::npos) return fail("NUL byte in Location");
  if (schemeLength(location) != 0) return parseTargetURL(location);
  if (location.substr(0, 2) == "//")
    return parseTargetURL(base.scheme + ":" + std::string(location));

  Result<TargetURL> r;
  if (location.front() == '#') {
    r.value = base;  // the same resource
    return r;
  }
  CurlURL u(curl_url());
  if (!u) return fail("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, base.requestURL.c_str(), CURLU_PATH_AS_IS) !=
      CURLUE_OK) {
    return fail("bad base URL");
  }
  const std::string relative = encodeLoose(location, 0);
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, relative.c_str(), 0);
      rc != CURLUE_OK) {
    return fail(std::string("bad Location: ") + curl_url_strerror(rc));
  }
  r = parseTargetURL(getPart(u.get(), CURLUPART_URL));
  if (r.ok()) {  // same authority: the base's user information goes along
    r.value.hasUserinfo = base.hasUserinfo;
    r.value.user = base.user;
    r.value.password = base.password;
  }
  return r;
}

bool sameOrigin(const TargetURL& a, const TargetURL& b) {
  return a.scheme == b.scheme && ascii::lowered(a.host) == ascii::lowered(b.host) &&
         a.portNumber == b.portNumber;
}

}  // namespace qorva::http
