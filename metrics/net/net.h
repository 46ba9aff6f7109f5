#pragma once
// Network byte totals from <proc>/net/dev.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qorva::net {

struct IOCountersStat {
  std::string Name;
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesRecv = 0;
  std::uint64_t PacketsSent = 0;
  std::uint64_t PacketsRecv = 0;
  std::uint64_t Errin = 0;
  std::uint64_t Errout = 0;
  std::uint64_t Dropin = 0;
  std::uint64_t Dropout = 0;
  std::uint64_t Fifoin = 0;
  std::uint64_t Fifoout = 0;
};

/// Parses the text of a net/dev file into per-interface records. On a bad
/// line, fails with the records of the lines before it.
Result<std::vector<IOCountersStat>> parseNetDev(std::string_view text);

/// Folds per-interface records into one record "all" (FIFO counters stay 0).
std::vector<IOCountersStat> getIOCountersAll(const std::vector<IOCountersStat>& n);

/// Reads `filename` (net/dev layout). pernic false: one record "all" on
/// success; on a bad line, the per-interface records read before it.
Result<std::vector<IOCountersStat>> IOCountersByFileWithContext(bool pernic,
                                                                const std::string& filename);

/// IOCountersByFileWithContext on <proc>/net/dev.
Result<std::vector<IOCountersStat>> IOCounters(bool pernic);

}  // namespace qorva::net
