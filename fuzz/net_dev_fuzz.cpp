// The text of <proc>/net/dev: parseNetDev agrees with a plain reference
// reading (two header lines skipped; name before the last colon; fields 0-4
// and 8-12 strict unsigned decimals; a bad line fails with the records
// before it), and the fold into "all" sums every counter modulo 2^64.

#include "fuzz_check.h"
#include "metrics/net/net.h"
#include "utf8_ref.h"

using namespace qorva;

namespace {

// Builds the expected records line by line, then checks the parser's list against them in order,
// names included. The parser's own records, not the reference's, go on to getIOCountersAll, and
// their sum is computed again here. That fold also runs after a failed reading, on whatever
// records came before the bad line. A text of two lines or fewer leaves the reference list empty
// without a failure.
Result<std::vector<net::IOCountersStat>> referenceNetDev(std::string_view text) {
  Result<std::vector<net::IOCountersStat>> r;
  const std::vector<std::string_view> lines = fuzz::referenceLines(text);
  for (std::size_t n = 2; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    // The last colon ends the name, so "eth0:1: 5 ..." belongs to "eth0:1".
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = fuzz::referenceTrim(line.substr(0, colon));
    if (name.empty()) continue;
    const std::vector<std::string_view> f = fuzz::referenceFields(line.substr(colon + 1));
    // The highest index is 12, so a line needs at least 13 fields. Fields 5 to 7 and those after
    // 12 may hold anything.
    static constexpr std::size_t kRead[] = {0, 1, 2, 3, 4, 8, 9, 10, 11, 12};
    std::uint64_t v[10];
    for (std::size_t k = 0; k < 10; ++k) {
      // The size test must come first: it keeps f[kRead[k]] within the line's fields.
      if (kRead[k] >= f.size() || !fuzz::referenceUint64(f[kRead[k]], v[k])) {
        r.failure.message = "bad line";
        return r;
      }
    }
    net::IOCountersStat s;
    s.Name = std::string(name);
    // v follows the positions in kRead, not the field numbers: v[5] is field 8, the first of the
    // sending side.
    s.BytesRecv = v[0], s.PacketsRecv = v[1], s.Errin = v[2], s.Dropin = v[3], s.Fifoin = v[4];
    s.BytesSent = v[5], s.PacketsSent = v[6], s.Errout = v[7], s.Dropout = v[8], s.Fifoout = v[9];
    r.value.push_back(std::move(s));
  }
  return r;
}

bool sameRecord(const net::IOCountersStat& a, const net::IOCountersStat& b) {
  return a.Name == b.Name && a.BytesSent == b.BytesSent && a.BytesRecv == b.BytesRecv &&
         a.PacketsSent == b.PacketsSent && a.PacketsRecv == b.PacketsRecv && a.Errin == b.Errin &&
         a.Errout == b.Errout && a.Dropin == b.Dropin && a.Dropout == b.Dropout &&
         a.Fifoin == b.Fifoin && a.Fifoout == b.Fifoout;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const Result<std::vector<net::IOCountersStat>> r = net::parseNetDev(text);
  const Result<std::vector<net::IOCountersStat>> ref = referenceNetDev(text);
  FUZZ_CHECK(r.ok() == ref.ok());
  // Equal sizes are required before the loop, which indexes ref.value up to the size of r.value.
  FUZZ_CHECK(r.value.size() == ref.value.size());
  for (std::size_t i = 0; i < r.value.size(); ++i) FUZZ_CHECK(sameRecord(r.value[i], ref.value[i]));

  const std::vector<net::IOCountersStat> all = net::getIOCountersAll(r.value);
  // One record is expected even when no interface was read; it must then be "all" with zero
  // counters.
  FUZZ_CHECK(all.size() == 1);
  net::IOCountersStat sum;
  sum.Name = "all";
  for (const net::IOCountersStat& nic : r.value) {
    sum.BytesRecv += nic.BytesRecv, sum.PacketsRecv += nic.PacketsRecv;
    sum.Errin += nic.Errin, sum.Dropin += nic.Dropin;
    sum.BytesSent += nic.BytesSent, sum.PacketsSent += nic.PacketsSent;
    sum.Errout += nic.Errout, sum.Dropout += nic.Dropout;
  }
  FUZZ_CHECK(sameRecord(all[0], sum));  // FIFO counters stay 0
  return 0;
}
