#include "metrics/mem/mem.h"

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>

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

// The keys read from meminfo, sorted by length, then by name (byte order).
constexpr std::array<Key, 39> kKeys = {{
    {"Slab", Slot::None, true},
    {"Dirty", Slot::None, true},
    {"Shmem", Slot::None, true},
    {"Active", Slot::None, true},
    {"Cached", Slot::Cached, true},
    {"Mapped", Slot::None, true},
    {"Buffers", Slot::Buffers, true},
    {"LowFree", Slot::None, true},
    {"MemFree", Slot::Free, true},
    {"HighFree", Slot::None, true},
    {"Inactive", Slot::None, true},
    {"LowTotal", Slot::None, true},
    {"MemTotal", Slot::Total, true},
    {"SwapFree", Slot::None, true},
    {"HighTotal", Slot::None, true},
    {"SwapTotal", Slot::None, true},
    {"Writeback", Slot::None, true},
    {"PageTables", Slot::None, true},
    {"SUnreclaim", Slot::None, true},
    {"SwapCached", Slot::None, true},
    {"CommitLimit", Slot::None, true},
    {"Unevictable", Slot::None, true},
    {"VmallocUsed", Slot::None, true},
    {"Active(anon)", Slot::None, true},
    {"Active(file)", Slot::None, true},
    {"Committed_AS", Slot::None, true},
    {"Hugepagesize", Slot::None, true},
    {"MemAvailable", Slot::None, true},
    {"SReclaimable", Slot::Sreclaimable, true},
    {"VmallocChunk", Slot::None, true},
    {"VmallocTotal", Slot::None, true},
    {"WritebackTmp", Slot::None, true},
    {"AnonHugePages", Slot::None, true},
    {"HugePages_Free", Slot::None, false},
    {"HugePages_Rsvd", Slot::None, false},
    {"HugePages_Surp", Slot::None, false},
    {"Inactive(anon)", Slot::None, true},
    {"Inactive(file)", Slot::None, true},
    {"HugePages_Total", Slot::None, false},
}};

constexpr bool keysSorted() {
  for (std::size_t i = 1; i < kKeys.size(); ++i) {
    const std::string_view a = kKeys[i - 1].name, b = kKeys[i].name;
    if (!(a.size() < b.size() || (a.size() == b.size() && a < b))) return false;
  }
  return true;
}
static_assert(keysSorted());

// Where the keys of each length start in kKeys: those of length n are
// [kByLength[n], kByLength[n + 1]).
constexpr std::size_t kLongestKey = 15;
static_assert(kKeys.back().name.size() == kLongestKey);
constexpr std::array<unsigned char, kLongestKey + 2> kByLength = [] {
  std::array<unsigned char, kLongestKey + 2> first{};
  std::size_t k = 0;
  for (std::size_t n = 0; n < first.size(); ++n) {
    while (k < kKeys.size() && kKeys[k].name.size() < n) ++k;
    first[n] = static_cast<unsigned char>(k);
  }
  return first;
}();

// The key named `name`: a plain look among the few keys of its length, by
// their first byte, then the rest.
const Key* findKey(std::string_view name) noexcept {
  if (name.empty() || name.size() > kLongestKey) return nullptr;
  const Key* const end = kKeys.data() + kByLength[name.size() + 1];
  for (const Key* k = kKeys.data() + kByLength[name.size()]; k != end; ++k) {
    if (k->name[0] == name[0] && std::memcmp(k->name.data(), name.data(), name.size()) == 0)
      return k;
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
    if (value[i] == ' ' && value.compare(i, kUnit.size(), kUnit) == 0) {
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

// The value as the kernel writes it after the colon: blanks, at most 19
// digits (so no overflow) and an optional " kB", up to the end of the line.
// Reads it into `out` in one pass; false for any other text, which
// parseValue then judges. Whatever it accepts, the general rule (one colon,
// trimmed, units removed, strict decimal) reads the same way.
bool readKernelValue(std::string_view rest, std::uint64_t& out) noexcept {
  const char* p = rest.data();
  const char* const end = p + rest.size();
  p = common::skipBlanks(p, end);
  const char* const digits = p;
  const std::uint64_t n = common::readDigits19(p, end);
  if (p == digits) return false;  // a 20th digit fails below
  if (end - p == 3 && p[0] == ' ' && p[1] == 'k' && p[2] == 'B') p = end;
  if (p != end) return false;
  out = n;
  return true;
}

}  // namespace

Result<VirtualMemoryStat> parseMeminfo(std::string_view text) {
  Result<VirtualMemoryStat> result;
  VirtualMemoryStat ret;
  common::LineSplitter lines(text);
  std::string_view line;
  while (lines.next(line)) {
    const void* colonAt = std::memchr(line.data(), ':', line.size());
    if (colonAt == nullptr) continue;
    const auto colon = static_cast<std::size_t>(static_cast<const char*>(colonAt) - line.data());
    const Key* key = findKey(common::trimUnicodeSpace(line.substr(0, colon)));
    if (key == nullptr) continue;
    const std::string_view rest = line.substr(colon + 1);
    std::uint64_t n = 0;
    if (!readKernelValue(rest, n)) {
      // Exactly one colon: "Key:   value kB".
      if (rest.find(':') != std::string_view::npos) continue;
      const std::string_view value = common::trimUnicodeSpace(rest);
      if (const common::NumError e = parseValue(value, n); e != common::NumError::None) {
        result.failure = common::numberFailure(value, e);
        return result;
      }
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
  const Result<common::FileText> text =
      common::readFileView(common::HostProcWithContext("meminfo"));
  return parseMeminfo(text.value.view());
}

}  // namespace qorva::mem
