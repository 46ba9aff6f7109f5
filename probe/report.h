#pragma once
// The report record and its JSON form.

#include <cstdint>
#include <string>
#include <string_view>

namespace qorva::probe {

/// One report, built afresh by every cycle.
struct ReportData {
  std::string NodeID;
  double CPUUsage = 0;
  double MemUsage = 0;
  double DiskUsage = 0;
  std::uint64_t NetIn = 0;
  std::uint64_t NetOut = 0;
  std::uint64_t Uptime = 0;
};

/// The compact JSON object: seven members in field order, nothing after "}".
std::string encodeReport(const ReportData& r);

/// Appends a finite double in ECMAScript Number::toString layout.
void appendNumber(std::string& out, double v);

/// Appends `text` as a JSON string (quotes included), escaping "<>&",
/// U+2028/U+2029 and control bytes; each byte that does not begin a
/// well-formed UTF-8 sequence becomes "\ufffd".
void appendString(std::string& out, std::string_view text);

}  // namespace qorva::probe
