#pragma once
// What the HTTP client is asked for, what it gives back, and how long it may
// take. Knows nothing of what the body carries.

#include <chrono>
#include <string>
#include <string_view>

namespace qorva::http {

/// One POST: the URL, the Content-Type field's value and the body. The URL
/// and the type are the caller's text, which outlives the post; a caller
/// that posts to the same URL again and again copies it nowhere.
struct Request {
  std::string_view url;
  std::string_view contentType;
  std::string body;
};

/// How one exchange ended.
struct ExchangeResult {
  enum class Outcome {
    Completed,  // a final response arrived (any status)
    Failed,  // transport failure: bad URL, connect, TLS, redirect limit, proxy refused, time limit
  };
  Outcome outcome = Outcome::Failed;
  long status = 0;    // status of the final response when Completed
  int requests = 0;   // requests made in the exchange (1 + redirects followed)
  std::string error;  // what failed, when Failed
};

/// Time limits of the client.
struct Limits {
  std::chrono::milliseconds connect{30000};            // name resolution and TCP connect
  std::chrono::milliseconds tlsHandshake{10000};       // each TLS handshake, on its own clock
  std::chrono::milliseconds request{60000};            // one request of an exchange, start to end
  std::chrono::milliseconds keepAliveInterval{30000};  // TCP keep-alive period
  std::chrono::milliseconds idleConnection{90000};     // an idle connection is kept this long
};

}  // namespace qorva::http
