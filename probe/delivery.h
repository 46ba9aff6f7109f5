#pragma once
// Posting one report to the collecting server.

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

/// Encodes `r` and posts it to `url` through the process's one HTTP client
/// (created at the first call). The answer is closed unread.
DeliveryResult sendReport(const std::string& url, const ReportData& r);

}  // namespace qorva::probe
