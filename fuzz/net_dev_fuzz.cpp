// The text of <proc>/net/dev: parseNetDev never fails to return, and the
// fold into one record "all" sums every counter modulo 2^64.

#include "fuzz/fuzz_check.h"
#include "metrics/net/net.h"

using namespace qorva;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const Result<std::vector<net::IOCountersStat>> r = net::parseNetDev(text);
  std::size_t lines = 1;
  for (const char c : text) lines += c == '\n';
  FUZZ_CHECK(r.value.size() <= lines);

  const std::vector<net::IOCountersStat> all = net::getIOCountersAll(r.value);
  FUZZ_CHECK(all.size() == 1);
  FUZZ_CHECK(all[0].Name == "all");
  std::uint64_t recv = 0, sent = 0, precv = 0, psent = 0;
  for (const net::IOCountersStat& nic : r.value) {
    recv += nic.BytesRecv;
    sent += nic.BytesSent;
    precv += nic.PacketsRecv;
    psent += nic.PacketsSent;
  }
  FUZZ_CHECK(all[0].BytesRecv == recv && all[0].BytesSent == sent);
  FUZZ_CHECK(all[0].PacketsRecv == precv && all[0].PacketsSent == psent);
  FUZZ_CHECK(all[0].Fifoin == 0 && all[0].Fifoout == 0);
  return 0;
}
