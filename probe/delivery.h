#pragma once
// Posting one report to the collecting server: where the report meets HTTP.

#include <string>

#include "http/client.h"
#include "probe/report.h"

namespace qorva::probe {

/// Encodes `r` and posts it as "application/json" to `url` through
/// `client`. The answer is closed unread.
http::ExchangeResult sendReport(http::Client& client, const std::string& url, const ReportData& r);

}  // namespace qorva::probe
