#include "probe/delivery.h"

#include <optional>

#include "http/client.h"

namespace qorva::probe {
namespace {

DeliveryLimits& limits() {
  static DeliveryLimits value;
  return value;
}

}  // namespace

void setDeliveryLimits(const DeliveryLimits& l) { limits() = l; }

DeliveryResult sendReport(const std::string& url, const ReportData& r) {
  // Made at the first report, with the proxy and certificate variables of
  // that moment, and kept for the life of the process.
  static std::optional<HTTPClient> client =
      HTTPClient::create(limits(), readProxyEnvironment(), readTrustEnvironment());
  if (!client) {
    DeliveryResult failed;
    failed.error = "no HTTP client";
    return failed;
  }
  return client->post(url, encodeReport(r));
}

}  // namespace qorva::probe
