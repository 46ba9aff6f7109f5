// The collector's report parser: for any bytes it either refuses them with
// one short line, or returns a report within the bounds (node_id 1 to 256
// bytes of valid UTF-8 without a NUL, neither "." nor "..", percentages within
// 0 to 100) that, written out again as JSON, parses to the same report
// (percentages within their last bits).

#include <cmath>
#include <cstdio>
#include <string>

#include "collector/report.h"
#include "fuzz_check.h"

using namespace qorva;

namespace {

std::string escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = collector::parseReport(fuzz::asText(data, size));
  if (!parsed.ok()) {
    const std::string& m = parsed.failure.message;
    FUZZ_CHECK(!m.empty() && m.size() <= 120 && m.find('\n') == std::string::npos);
    return 0;
  }
  const collector::Report& r = parsed.value;
  FUZZ_CHECK(!r.node_id.empty() && r.node_id.size() <= 256 && collector::validUtf8(r.node_id));
  FUZZ_CHECK(r.node_id.find('\0') == std::string::npos && r.node_id != "." && r.node_id != "..");
  for (double v : {r.cpu_usage, r.mem_usage, r.disk_usage}) FUZZ_CHECK(v >= 0 && v <= 100);
  const std::string again =
      "{\"node_id\":\"" + escaped(r.node_id) + "\",\"cpu_usage\":" + number(r.cpu_usage) +
      ",\"mem_usage\":" + number(r.mem_usage) + ",\"disk_usage\":" + number(r.disk_usage) +
      ",\"net_in\":" + std::to_string(r.net_in) + ",\"net_out\":" + std::to_string(r.net_out) +
      ",\"uptime\":" + std::to_string(r.uptime) + "}";
  const auto reparsed = collector::parseReport(again);
  FUZZ_CHECK(reparsed.ok());
  const collector::Report& s = reparsed.value;
  auto close = [](double a, double b) { return std::fabs(a - b) <= 1e-12; };
  FUZZ_CHECK(s.node_id == r.node_id && close(s.cpu_usage, r.cpu_usage) &&
             close(s.mem_usage, r.mem_usage) && close(s.disk_usage, r.disk_usage) &&
             s.net_in == r.net_in && s.net_out == r.net_out && s.uptime == r.uptime);
  return 0;
}
