// The first line of <proc>/stat: parseStatLine on one or two lines (cut at
// the first NUL byte), then calculateBusy between the two samples.

#include <cmath>

#include "fuzz_check.h"
#include "metrics/cpu/cpu.h"

using namespace qorva;

namespace {

void checkSample(const cpu::TimesStat& t) {
  FUZZ_CHECK(t.CPU.rfind("cpu", 0) == 0);
  for (const double v : {t.User, t.System, t.Idle, t.Nice, t.Iowait, t.Irq, t.Softirq, t.Steal,
                         t.Guest, t.GuestNice}) {
    FUZZ_CHECK(std::isfinite(v));
  }
  // Ten counters of at most DBL_MAX / 100 each cannot sum past DBL_MAX.
  FUZZ_CHECK(std::isfinite(t.Total()));
}

void checkBusy(double busy) {
  FUZZ_CHECK(std::isfinite(busy));
  FUZZ_CHECK(busy >= 0 && busy <= 100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const std::size_t nul = text.find('\0');
  const std::string_view line1 = text.substr(0, nul);
  const std::string_view line2 = nul == std::string_view::npos ? line1 : text.substr(nul + 1);

  const Result<cpu::TimesStat> t1 = cpu::parseStatLine(line1);
  const Result<cpu::TimesStat> t2 = cpu::parseStatLine(line2);
  if (t1.ok()) {
    checkSample(t1.value);
    FUZZ_CHECK(cpu::calculateBusy(t1.value, t1.value) == 0);  // nothing grew
  } else {
    FUZZ_CHECK(!t1.failure.message.empty());
  }
  if (t2.ok()) checkSample(t2.value);
  if (t1.ok() && t2.ok()) {
    checkBusy(cpu::calculateBusy(t1.value, t2.value));
    checkBusy(cpu::calculateBusy(t2.value, t1.value));
    const auto all = cpu::calculateAllBusy({t1.value}, {t2.value});
    FUZZ_CHECK(all.ok() && all.value.size() == 1);
  }
  return 0;
}
