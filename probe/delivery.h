#pragma once
// Posting one report to the collecting server.

#include <chrono>
#include <string>

#include "probe/report.h"

namespace qorva::probe {

/// How one exchange ended. The probe ignores it; tests read it.
struct DeliveryResult {
  enum class Outcome {
    Completed,  // a final response arrived (any status)
    Failed,     // transport failure: bad URL, connect, TLS, redirect limit, proxy refused, time limit
  };
  Outcome outcome = Outcome::Failed;
  long status = 0;        // status of the final response when Completed
  int requests = 0;       // requests made in the exchange (1 + redirects followed)
  std::string error;      // what failed, when Failed
};

/// Time limits of the HTTP client. The probe uses the defaults; the test
/// binary shortens them.
struct DeliveryLimits {
  std::chrono::milliseconds connect{30000};            // name resolution and TCP connect
  std::chrono::milliseconds tlsHandshake{10000};       // each TLS handshake, on its own clock
  std::chrono::milliseconds request{60000};            // one request of an exchange, start to end
  std::chrono::milliseconds keepAliveInterval{30000};  // TCP keep-alive period
  std::chrono::milliseconds idleConnection{90000};     // an idle connection is kept this long
};

/// Sets the limits of the process's HTTP client. Takes effect only when
/// called before the first report.
void setDeliveryLimits(const DeliveryLimits& limits);

/// Encodes `r` and posts it to `url` through the process's one HTTP client
/// (created at the first call). The answer is closed unread.
DeliveryResult sendReport(const std::string& url, const ReportData& r);

}  // namespace qorva::probe
