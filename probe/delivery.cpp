/*
 * Hands the encoded report to the client and passes its result back unchanged.
 */
#include "probe/delivery.h"

namespace qorva::probe {

http::ExchangeResult sendReport(http::Client& client, const std::string& url, const ReportData& r) {
  return client.post(http::Request{url, "application/json", encodeReport(r)});
}

}  // namespace qorva::probe
