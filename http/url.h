#pragma once
// Request URLs of an exchange: the scheme and host check, the parts
// the request is built from, and the resolution of a redirect's Location.
// Pure apart from libcurl's URL parser; no I/O.

#include <string>
#include <string_view>

#include "base/result.h"

namespace qorva::http {

/// A URL that may be requested: "http" or "https", written "scheme://" with
/// a non-empty host.
struct TargetURL {
  // Defined out of line: a URL is copied, moved and dropped in many places,
  // and each would otherwise carry the code for its seven strings.
  TargetURL();
  TargetURL(const TargetURL&);
  TargetURL(TargetURL&&) noexcept;
  TargetURL& operator=(const TargetURL&);
  TargetURL& operator=(TargetURL&&) noexcept;
  ~TargetURL();

  std::string scheme;        // "http" or "https", lower case
  std::string host;          // as written; an IPv6 literal keeps its brackets
  std::string port;          // as written, empty when the URL names none
  unsigned portNumber = 0;   // the port in effect: the named one, else 80 or 443
  bool hasUserinfo = false;  // the authority holds "...@"
  std::string user;          // percent-decoded
  std::string password;      // percent-decoded; empty when absent
  std::string requestURL;    // without user information and fragment: what is requested,
                             // and the Referer of a redirected request

  /// The Host field: the host, with ":port" whenever the URL names a port.
  std::string hostField() const { return port.empty() ? host : host + ":" + port; }
};

/// Checks and splits `url`. Fails when the text is not "scheme://authority..."
/// with the scheme http or https and a non-empty host, or when libcurl's
/// parser rejects it (control bytes, a bad port, a bad escape in the user
/// information). Spaces and bytes above 0x7E after the authority are
/// percent-encoded, as a browser sends them.
Result<TargetURL> parseTargetURL(std::string_view url);

/// Resolves a Location field value against `base`, the URL of the request
/// that got it, and checks the result like parseTargetURL. A relative
/// reference keeps the base's user information; an absolute one or a
/// network-path reference ("//host/...") carries only its own.
Result<TargetURL> resolveLocation(const TargetURL& base, std::string_view location);

/// True when both name the same scheme, host (case-insensitively) and port in effect.
bool sameOrigin(const TargetURL& a, const TargetURL& b);

}  // namespace qorva::http
