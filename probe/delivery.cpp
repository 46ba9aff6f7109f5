#include "probe/delivery.h"

#include "base/placement.h"

namespace qorva::probe {

QORVA_HOT http::ExchangeResult sendReport(http::Client& client, const std::string& url,
                                          const ReportData& r) {
  return client.post(http::Request{url, "application/json", encodeReport(r)});
}

}  // namespace qorva::probe
