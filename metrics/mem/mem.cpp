#include "metrics/mem/mem.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "base/ascii.h"
#include "metrics/common/proc.h"
#include "metrics/common/text.h"

namespace qorva::mem {

namespace {

// Where a recognised key's value goes; most are validated and dropped.
enum class Slot : unsigned char { None, Total, Free, Buffers, Cached, Sreclaimable };

struct Key {
  std::string_view name;
  Slot slot;
  bool kibibytes;  // false for the four HugePages_ counts
};

// The keys read from meminfo, sorted by name for binary search.
constexpr std::array<Key, 39> kKeys = {{
    {"Active", Slot::None, true},
    {"Active(anon)", Slot::None, true},
    {"Active(file)", Slot::None, true},
    {"AnonHugePages", Slot::None, true},
    {"Buffers", Slot::Buffers, true},
    {"Cached", Slot::Cached, true},
    {"CommitLimit", Slot::None, true},
    {"Committed_AS", Slot::None, true},
    {"Dirty", Slot::None, true},
    {"HighFree", Slot::None, true},
    {"HighTotal", Slot::None, true},
    {"HugePages_Free", Slot::None, false},
    {"HugePages_Rsvd", Slot::None, false},
    {"HugePages_Surp", Slot::None, false},
    {"HugePages_Total", Slot::None, false},
    {"Hugepagesize", Slot::None, true},
    {"Inactive", Slot::None, true},
    {"Inactive(anon)", Slot::None, true},
    {"Inactive(file)", Slot::None, true},
    {"LowFree", Slot::None, true},
    {"LowTotal", Slot::None, true},
    {"Mapped", Slot::None, true},
    {"MemAvailable", Slot::None, true},
    {"MemFree", Slot::Free, true},
    {"MemTotal", Slot::Total, true},
    {"PageTables", Slot::None, true},
    {"SReclaimable", Slot::Sreclaimable, true},
    {"SUnreclaim", Slot::None, true},
    {"Shmem", Slot::None, true},
    {"Slab", Slot::None, true},
    {"SwapCached", Slot::None, true},
    {"SwapFree", Slot::None, true},
    {"SwapTotal", Slot::None, true},
    {"Unevictable", Slot::None, true},
    {"VmallocChunk", Slot::None, true},
    {"VmallocTotal", Slot::None, true},
    {"VmallocUsed", Slot::None, true},
    {"Writeback", Slot::None, true},
    {"WritebackTmp", Slot::None, true},
}};

constexpr bool keysSorted() {
  for (std::size_t i = 1; i < kKeys.size(); ++i)
    if (!(kKeys[i - 1].name < kKeys[i].name)) return false;
  return true;
}
static_assert(keysSorted());

// For each first byte, the range of kKeys whose names start with it: a
// lookup compares only those few names, the length before the bytes.
struct FirstByteIndex {
  std::array<unsigned char, 256> begin{}, end{};
};

constexpr FirstByteIndex makeFirstByteIndex() {
  FirstByteIndex ix;
  for (std::size_t i = kKeys.size(); i-- > 0;) {
    const auto c = static_cast<unsigned char>(kKeys[i].name[0]);
    if (ix.end[c] == 0) ix.end[c] = static_cast<unsigned char>(i + 1);
    ix.begin[c] = static_cast<unsigned char>(i);
  }
  return ix;
}
constexpr FirstByteIndex kFirstByte = makeFirstByteIndex();

const Key* findKey(std::string_view name) noexcept {
  if (name.empty()) return nullptr;
  const auto c = static_cast<unsigned char>(name[0]);
  for (std::size_t i = kFirstByte.begin[c]; i < kFirstByte.end[c]; ++i) {
    const std::string_view k = kKeys[i].name;
    if (k.size() == name.size() && std::memcmp(k.data(), name.data(), k.size()) == 0)
      return &kKeys[i];
  }
  return nullptr;
}

// Reads `value` as a strict unsigned decimal after every " kB" in it is
// removed (one left-to-right pass, as a plain replace-all would do).
common::NumError parseValue(std::string_view value, std::uint64_t& out) noexcept {
  constexpr std::string_view kUnit = " kB";
  std::uint64_t n = 0;
  bool digits = false;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value.compare(i, kUnit.size(), kUnit) == 0) {
      i += kUnit.size();
      continue;
    }
    const char c = value[i++];
    if (c < '0' || c > '9') return common::NumError::Syntax;
    if (!ascii::appendDecimalDigit(n, static_cast<unsigned>(c - '0')))
      return common::NumError::Range;
    digits = true;
  }
  if (!digits) return common::NumError::Syntax;
  out = n;
  return common::NumError::None;
}

}  // namespace

Result<VirtualMemoryStat> parseMeminfo(std::string_view text) {
  Result<VirtualMemoryStat> result;
  VirtualMemoryStat ret;
  common::LineSplitter lines(text);
  std::string_view line;
  while (lines.next(line)) {
    // Exactly one colon: "Key:   value kB".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos)
      continue;
    const Key* key = findKey(common::trimUnicodeSpace(line.substr(0, colon)));
    if (key == nullptr) continue;
    const std::string_view value = common::trimUnicodeSpace(line.substr(colon + 1));
    std::uint64_t n = 0;
    if (const common::NumError e = parseValue(value, n); e != common::NumError::None) {
      result.failure = common::numberFailure(value, e);
      return result;
    }
    if (key->kibibytes) n <<= 10;  // bytes; the kernel reports kB
    switch (key->slot) {
      case Slot::Total: ret.Total = n; break;
      case Slot::Free: ret.Free = n; break;
      case Slot::Buffers: ret.Buffers = n; break;
      case Slot::Cached: ret.Cached = n; break;
      case Slot::Sreclaimable: ret.Sreclaimable = n; break;
      case Slot::None: break;
    }
  }
  // Free, buffers, page cache and reclaimable slab together can exceed the
  // total in virtualised meminfo files; usage then reads 0 rather than a
  // wrapped-around figure.
  const unsigned __int128 notUsed =
      static_cast<unsigned __int128>(ret.Free) + ret.Buffers + ret.Cached + ret.Sreclaimable;
  ret.Cached += ret.Sreclaimable;
  if (notUsed <= ret.Total) {
    ret.Used = ret.Total - ret.Free - ret.Buffers - ret.Cached;
    if (ret.Total != 0)
      ret.UsedPercent = static_cast<double>(ret.Used) / static_cast<double>(ret.Total) * 100;
  }
  result.value = ret;
  return result;
}

Result<VirtualMemoryStat> VirtualMemory() {
  // A file that cannot be opened reads as empty: every figure 0.
  const Result<std::string> text = common::readFileText(common::HostProcWithContext("meminfo"));
  return parseMeminfo(text.value);
}

}  // namespace qorva::mem
