#pragma once
// Memory usage from <proc>/meminfo.

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace qorva::mem {

/// Byte figures from meminfo; every field 0 when its key is missing.
struct VirtualMemoryStat {
  std::uint64_t Total = 0;
  std::uint64_t Used = 0;  // Total - Free - Buffers - Cached; 0 when those exceed Total
  double UsedPercent = 0;  // Used / Total * 100; 0 when Total is 0
  std::uint64_t Free = 0;
  std::uint64_t Buffers = 0;
  std::uint64_t Cached = 0;  // Cached + SReclaimable
  std::uint64_t Sreclaimable = 0;
};

/// Parses the text of a meminfo file. Fails (with a default record) when a
/// recognised key's value is not a plain unsigned decimal number.
Result<VirtualMemoryStat> parseMeminfo(std::string_view text);

/// Reads <proc>/meminfo. A missing file is no failure: every figure is 0.
Result<VirtualMemoryStat> VirtualMemory();

}  // namespace qorva::mem
