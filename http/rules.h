#pragma once
// The rules of one exchange that need no network: the request's
// header fields, the reading of a response head, and what becomes of the
// answer (closed, kept, drained, followed).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/url.h"

namespace qorva::http {

/// The User-Agent field; the version is patched to "2.0" once ALPN chose h2.
inline constexpr std::string_view kUserAgentField = "User-Agent: qorva-agent/1.1";
inline constexpr std::string_view kUserAgentHTTP2 = "User-Agent: qorva-agent/2.0";

/// One exchange makes at most this many requests (the first and nine redirected ones).
inline constexpr int kMaxRequests = 10;
/// A redirect answer's body is read and dropped up to this many bytes.
inline constexpr std::size_t kRedirectDrainLimit = 2048;

/// User name and password for "Authorization: Basic".
struct Credentials {
  std::string user;
  std::string password;
};

/// "Basic " and the Base64 form of "user:password" (RFC 7617).
std::string basicAuthorization(const Credentials& c);

/// The credentials a request to `target` carries: its own user information,
/// else the first request's when `target` has the first request's scheme,
/// host and port; otherwise none.
std::optional<Credentials> credentialsFor(const TargetURL& target, const TargetURL& first);

/// The header lines handed to libcurl, in order. Host, User-Agent (first
/// kUserAgentField), Content-Type `contentType`, Accept-Encoding, Authorization and
/// Referer when given, then empty "Accept:" and "Expect:" entries, which stop
/// libcurl from adding those fields. Content-Length is libcurl's, from the
/// body size.
std::vector<std::string> requestHeaderLines(const TargetURL& target, std::string_view contentType,
                                            const std::optional<Credentials>& credentials,
                                            const std::optional<std::string>& referer);

/// The Referer of a request redirected from `from` to `to`: the previous
/// URL without user information, none from https to http.
std::optional<std::string> refererFor(const TargetURL& from, const TargetURL& to);

/// The facts of a final response head that the exchange acts on.
struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> contentLength;  // absent, or unreadable
  bool chunked = false;
  std::optional<std::string> location;  // the first Location field, trimmed
};

/// Reads header lines as libcurl's header callback passes them (status
/// line, fields, the empty line), HTTP/1.x and HTTP/2 alike. Interim 1xx
/// heads are skipped.
class ResponseHeadReader {
 public:
  /// Takes one line, CRLF included. Returns true when it ended a final head.
  bool feed(std::string_view line);
  const ResponseHead& head() const { return head_; }

 private:
  ResponseHead head_;
};

/// True for 301, 302, 303, 307 and 308 with a non-empty Location.
bool isRedirect(const ResponseHead& head);

/// True when the answer has no body: 204, 304, or Content-Length 0 without
/// chunked coding.
bool hasNoBody(const ResponseHead& head);

/// What to do with an answer's body once its head is read.
enum class BodyPlan {
  Finish,  // no body: let the transfer end and the connection stay for reuse
  Close,   // stop now; libcurl then drops the connection (over HTTP/2, the stream)
  Drain,   // a redirect's body: read and drop up to kRedirectDrainLimit bytes, then Close
};

/// The plan for `head`. A redirect's body is drained even when the redirect
/// is not followed (the tenth), so a small one leaves its connection usable.
BodyPlan planBody(const ResponseHead& head);

/// Whether the request following a redirect with `status` repeats the POST
/// (307, 308) rather than turning into a GET without body (301, 302, 303).
bool redirectKeepsMethod(long status);

}  // namespace qorva::http
