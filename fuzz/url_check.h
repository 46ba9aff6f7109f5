#pragma once
// What every accepted request URL must satisfy, whichever way it was made:
// it goes into the request line and the Host field, so it must be plain
// printable ASCII, and reading it again must give the same request.

#include "fuzz_check.h"
#include "http/url.h"

namespace qorva::fuzz {

inline bool isPrintableAscii(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return false;
  }
  return true;
}

inline void checkTargetURL(const http::TargetURL& t) {
  FUZZ_CHECK(t.scheme == "http" || t.scheme == "https");
  FUZZ_CHECK(!t.host.empty());
  FUZZ_CHECK(isPrintableAscii(t.host));
  FUZZ_CHECK(isPrintableAscii(t.hostField()));
  FUZZ_CHECK(t.port.find_first_not_of("0123456789") == std::string::npos);
  FUZZ_CHECK(t.portNumber <= 65535);
  if (t.port.empty()) FUZZ_CHECK(t.portNumber == (t.scheme == "https" ? 443u : 80u));
  if (!t.hasUserinfo) FUZZ_CHECK(t.user.empty() && t.password.empty());

  FUZZ_CHECK(isPrintableAscii(t.requestURL));
  FUZZ_CHECK(t.requestURL.rfind(t.scheme + "://", 0) == 0);
  FUZZ_CHECK(t.requestURL.find('#') == std::string::npos);
  // No user information in what is requested and sent as Referer.
  const std::string_view rest = std::string_view(t.requestURL).substr(t.scheme.size() + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  FUZZ_CHECK(authority.find('@') == std::string_view::npos);

  // The request URL is stable: read again, it names the same request (its
  // host may be the normalised form of a numeric IPv4 host as written).
  const Result<http::TargetURL> again = http::parseTargetURL(t.requestURL);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value.requestURL == t.requestURL);
  FUZZ_CHECK(again.value.scheme == t.scheme);
  FUZZ_CHECK(again.value.port == t.port);
  FUZZ_CHECK(again.value.portNumber == t.portNumber);
  FUZZ_CHECK(!again.value.hasUserinfo);
}

}  // namespace qorva::fuzz
