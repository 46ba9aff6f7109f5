// The text of <proc>/meminfo: parseMeminfo agrees with a plain reference
// reading of the five figures it keeps (and fails where the reference
// fails), and its usage figures hold together.

#include <algorithm>
#include <cmath>

#include "fuzz_check.h"
#include "metrics/mem/mem.h"
#include "utf8_ref.h"

using namespace qorva;

namespace {

// Feeds the same bytes to parseMeminfo and to referenceMeminfo, which cuts the text into lines,
// keys and strict numbers. Success is compared before the figures, since after a failure the
// reference still holds what it had read, while the parser must return zeros. The usage checks
// then work from the reference's figures. kKeys lists more keys than are kept: a bad number under
// a listed key fails the whole text, while an unlisted key is skipped with its value unread.
constexpr std::string_view kKeys[] = {
    "MemTotal",       "MemFree",        "MemAvailable",   "Buffers",       "Cached",
    "SwapCached",     "Active",         "Inactive",       "Active(anon)",  "Inactive(anon)",
    "Active(file)",   "Inactive(file)", "Unevictable",    "HighTotal",     "HighFree",
    "LowTotal",       "LowFree",        "SwapTotal",      "SwapFree",      "Dirty",
    "Writeback",      "Mapped",         "Shmem",          "Slab",          "SReclaimable",
    "SUnreclaim",     "PageTables",     "WritebackTmp",   "CommitLimit",   "Committed_AS",
    "VmallocTotal",   "VmallocUsed",    "VmallocChunk",   "AnonHugePages", "HugePages_Total",
    "HugePages_Free", "HugePages_Rsvd", "HugePages_Surp", "Hugepagesize",
};

// Every " kB" removed in one left-to-right pass.
std::string withoutUnit(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // substr clamps at the end, so a short tail is simply copied. Joined pieces are not rescanned:
    // " k kBB" leaves " kB".
    if (s.substr(i, 3) == " kB") {
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

struct Figures {
  bool ok = true;
  std::uint64_t total = 0, free = 0, buffers = 0, cached = 0, sreclaimable = 0;
};

Figures referenceMeminfo(std::string_view text) {
  Figures f;
  for (const std::string_view line : fuzz::referenceLines(text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos)
      continue;
    const std::string_view key = fuzz::referenceTrim(line.substr(0, colon));
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) continue;
    std::uint64_t n = 0;
    // The trim comes before the removal, so "16 kB" reads as 16, but "16  kB" with two spaces
    // leaves "16 " and fails.
    if (!fuzz::referenceUint64(withoutUnit(fuzz::referenceTrim(line.substr(colon + 1))), n)) {
      f.ok = false;
      return f;
    }
    // The shift turns kB into bytes and drops bits past 64, so 2^54 becomes 0.
    if (!key.starts_with("HugePages_")) n <<= 10;
    // A repeated key overwrites the earlier figure: the last line wins.
    if (key == "MemTotal") f.total = n;
    if (key == "MemFree") f.free = n;
    if (key == "Buffers") f.buffers = n;
    if (key == "Cached") f.cached = n;
    if (key == "SReclaimable") f.sreclaimable = n;
  }
  // Added after the loop, so the order of the Cached and SReclaimable lines does not matter; the
  // sum may wrap.
  f.cached += f.sreclaimable;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const Result<mem::VirtualMemoryStat> r = mem::parseMeminfo(text);
  const mem::VirtualMemoryStat& m = r.value;
  const Figures ref = referenceMeminfo(text);
  FUZZ_CHECK(r.ok() == ref.ok);
  if (!r.ok()) {
    // A failed reading carries the default record.
    FUZZ_CHECK(m.Total == 0 && m.Used == 0 && m.UsedPercent == 0 && m.Free == 0 && m.Buffers == 0 &&
               m.Cached == 0 && m.Sreclaimable == 0);
    return 0;
  }
  FUZZ_CHECK(m.Total == ref.total && m.Free == ref.free && m.Buffers == ref.buffers &&
             m.Cached == ref.cached && m.Sreclaimable == ref.sreclaimable);

  // What is not used cannot exceed what there is: usage reads 0 then.
  const unsigned __int128 notUsed = static_cast<unsigned __int128>(ref.free) + ref.buffers +
                                    (ref.cached - ref.sreclaimable) + ref.sreclaimable;
  FUZZ_CHECK(std::isfinite(m.UsedPercent));
  FUZZ_CHECK(m.UsedPercent >= 0 && m.UsedPercent <= 100);
  // The 128-bit sum cannot wrap, and cached - sreclaimable gives back the plain Cached figure even
  // where the reference's sum wrapped. Total 100 with free 60, buffers 30 and Cached 20 gives 110,
  // so usage must be 0.
  if (notUsed > ref.total) {
    FUZZ_CHECK(m.Used == 0 && m.UsedPercent == 0);
  } else {
    FUZZ_CHECK(m.Used == ref.total - static_cast<std::uint64_t>(notUsed));
    if (m.Total == 0) FUZZ_CHECK(m.UsedPercent == 0);
  }
  return 0;
}
