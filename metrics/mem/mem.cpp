#include "metrics/mem/mem.h"

#include <array>
#include <cstring>
#include <string>

#include "base/ascii.h"
#include "base/placement.h"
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

// The keys read from meminfo, in name order.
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

// kKeys by a hash of a name's length and three of its bytes, each key in a
// slot of its own (checked below), so that a lookup compares one name.
constexpr std::size_t kShortestKey = 4, kLongestKey = 15;

constexpr std::size_t keySlot(std::string_view name) noexcept {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(name[i]); };
  const std::size_t n = name.size();
  return (at(0) + 12u * at(n - 1) + 2u * at(n - 2) + n) & 127u;
}

struct KeyTable {
  std::array<unsigned char, 128> slot{};  // index into kKeys + 1; 0 when empty
  bool distinct = true;
};

constexpr KeyTable makeKeyTable() {
  KeyTable t;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const std::string_view name = kKeys[i].name;
    if (name.size() < kShortestKey || name.size() > kLongestKey) t.distinct = false;
    unsigned char& s = t.slot[keySlot(name)];
    if (s != 0) t.distinct = false;
    s = static_cast<unsigned char>(i + 1);
  }
  return t;
}
constexpr KeyTable kKeyTable = makeKeyTable();
static_assert(kKeyTable.distinct, "two meminfo keys share a hash slot, or one is out of range");

// Whether the `n` bytes at `a` and `b` are equal, for 4 <= n <= 16: the first
// and the last word of each (they overlap when n is not a word multiple),
// compared without a call.
template <typename Word>
QORVA_HOT bool sameEnds(const char* a, const char* b, std::size_t n) noexcept {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

QORVA_HOT bool sameBytes(const char* a, const char* b, std::size_t n) noexcept {
  return n >= 8 ? sameEnds<std::uint64_t>(a, b, n) : sameEnds<std::uint32_t>(a, b, n);
}
static_assert(kShortestKey >= 4 && kLongestKey <= 16);

QORVA_HOT const Key* findKey(std::string_view name) noexcept {
  if (name.size() < kShortestKey || name.size() > kLongestKey) return nullptr;
  const unsigned char s = kKeyTable.slot[keySlot(name)];
  if (s == 0) return nullptr;
  const Key& k = kKeys[s - 1];
  return k.name.size() == name.size() && sameBytes(k.name.data(), name.data(), name.size())
             ? &k
             : nullptr;
}

// Reads `value` as a strict unsigned decimal after every " kB" in it is
// removed (one left-to-right pass, as a plain replace-all would do).
QORVA_HOT common::NumError parseValue(std::string_view value, std::uint64_t& out) noexcept {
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

// The value as the kernel writes it after the colon: blanks, at most 19
// digits (so no overflow) and an optional " kB", up to the end of the line.
// Reads it into `out` in one pass; false for any other text, which
// parseValue then judges. Whatever it accepts, the general rule (one colon,
// trimmed, units removed, strict decimal) reads the same way.
QORVA_HOT bool readKernelValue(std::string_view rest, std::uint64_t& out) noexcept {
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

QORVA_HOT Result<VirtualMemoryStat> parseMeminfo(std::string_view text) {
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

QORVA_HOT Result<VirtualMemoryStat> VirtualMemory() {
  // A file that cannot be opened reads as empty: every figure 0.
  const Result<common::FileText> text =
      common::readFileView(common::HostProcWithContext("meminfo"));
  return parseMeminfo(text.value.view());
}

}  // namespace qorva::mem
