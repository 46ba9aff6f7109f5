// The text of <proc>/meminfo: parseMeminfo never fails to return, and its
// figures hold together.

#include <cmath>

#include "fuzz/fuzz_check.h"
#include "metrics/mem/mem.h"

using namespace qorva;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Result<mem::VirtualMemoryStat> r = mem::parseMeminfo(fuzz::asText(data, size));
  const mem::VirtualMemoryStat& m = r.value;
  if (!r.ok()) {
    // A failed reading carries the default record.
    FUZZ_CHECK(m.Total == 0 && m.Used == 0 && m.UsedPercent == 0 && m.Free == 0 &&
               m.Buffers == 0 && m.Cached == 0 && m.Sreclaimable == 0);
    return 0;
  }
  FUZZ_CHECK(std::isfinite(m.UsedPercent));
  FUZZ_CHECK(m.UsedPercent >= 0 && m.UsedPercent <= 100);
  FUZZ_CHECK(m.Used <= m.Total);
  if (m.Total == 0) FUZZ_CHECK(m.UsedPercent == 0);
  if (m.Used != 0) {
    // Used is what is left of Total after the free kinds (Cached already
    // holds SReclaimable).
    FUZZ_CHECK(m.Used + m.Free + m.Buffers + m.Cached == m.Total);
  }
  return 0;
}
