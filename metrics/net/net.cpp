#include "metrics/net/net.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/ascii.h"
#include "metrics/common/proc.h"
#include "metrics/common/text.h"

namespace qorva::net {

namespace {

// The shortest line that can hold an interface: a one-letter name, the colon
// and 13 one-digit fields with blanks between them, and the newline. It bounds
// the records reserved for a text, whatever it holds.
constexpr std::size_t kMinInterfaceLine = 1 + 1 + 13 + 12 + 1;

[[gnu::cold]] Failure tooFewFields(std::size_t lineNo, std::size_t fields) {
  return Failure{"net/dev line " + std::to_string(lineNo) + ": " + std::to_string(fields) +
                     " fields after the colon, 13 needed",
                 0};
}

}  // namespace

Result<std::vector<IOCountersStat>> parseNetDev(std::string_view text) {
  Result<std::vector<IOCountersStat>> result;
  std::vector<IOCountersStat>& stats = result.value;
  std::size_t lines = common::countByte(text, '\n');
  if (!text.empty() && text.back() != '\n') ++lines;
  if (lines > 1) stats.reserve(std::min(lines - 1, text.size() / kMinInterfaceLine + 1));

  common::LineSplitter split(text);
  std::string_view line;
  std::size_t lineNo = 0;
  while (split.next(line)) {
    ++lineNo;
    if (lineNo <= 2) continue;  // the two header lines
    // Alias names hold colons of their own ("eth0:1"); the counters follow
    // the last one.
    const void* lastColon = ::memrchr(line.data(), ':', line.size());
    if (lastColon == nullptr) continue;
    const auto colon = static_cast<std::size_t>(static_cast<const char*>(lastColon) - line.data());
    const std::string_view name = common::trimUnicodeSpace(line.substr(0, colon));
    if (name.empty()) continue;

    // Receive bytes packets errs drop fifo frame compressed multicast, then
    // transmit bytes packets errs drop fifo colls carrier compressed. Only
    // 0-4 and 8-12 are read; the fields after 12 need not be there.
    std::uint64_t v[13] = {};
    const char* p = line.data() + colon + 1;
    const char* const end = line.data() + line.size();
    for (std::size_t i = 0; i < 13; ++i) {
      p = common::FieldSplitter::skipSpace(p, end);
      if (p == end) [[unlikely]] {
        result.failure = tooFewFields(lineNo, i);
        return result;
      }
      if (i >= 5 && i <= 7) {
        p = common::FieldSplitter::fieldEnd(p, end);
        continue;
      }
      const char* const start = p;
      if (!common::readUint64Field(p, end, v[i])) [[unlikely]] {
        p = common::FieldSplitter::fieldEnd(p, end);
        const std::string_view field(start, static_cast<std::size_t>(p - start));
        std::uint64_t unused;
        result.failure = common::numberFailure(field, common::parseUint64(field, unused));
        return result;
      }
    }
    stats.push_back(IOCountersStat{.Name = std::string(name),
                                   .BytesSent = v[8],
                                   .BytesRecv = v[0],
                                   .PacketsSent = v[9],
                                   .PacketsRecv = v[1],
                                   .Errin = v[2],
                                   .Errout = v[10],
                                   .Dropin = v[3],
                                   .Dropout = v[11],
                                   .Fifoin = v[4],
                                   .Fifoout = v[12]});
  }
  return result;
}

std::vector<IOCountersStat> getIOCountersAll(const std::vector<IOCountersStat>& n) {
  IOCountersStat r{.Name = "all"};
  // Sums wrap modulo 2^64. The FIFO counters are not summed and stay 0.
  for (const IOCountersStat& nic : n) {
    r.BytesRecv += nic.BytesRecv;
    r.PacketsRecv += nic.PacketsRecv;
    r.Errin += nic.Errin;
    r.Dropin += nic.Dropin;
    r.BytesSent += nic.BytesSent;
    r.PacketsSent += nic.PacketsSent;
    r.Errout += nic.Errout;
    r.Dropout += nic.Dropout;
  }
  return {std::move(r)};
}

Result<std::vector<IOCountersStat>> IOCountersByFileWithContext(bool pernic,
                                                                const std::string& filename) {
  Result<common::FileText> text = common::readFileView(filename);
  if (text.failure) return {{}, std::move(text.failure)};
  Result<std::vector<IOCountersStat>> stats = parseNetDev(text.value.view());
  if (stats.failure || pernic) return stats;
  return {getIOCountersAll(stats.value), {}};
}

Result<std::vector<IOCountersStat>> IOCounters(bool pernic) {
  return IOCountersByFileWithContext(pernic, common::HostProcWithContext("net/dev"));
}

}  // namespace qorva::net
