#include "metrics/cpu/cpu.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <string>

#include "metrics/common/proc.h"
#include "metrics/common/text.h"

namespace qorva::cpu {

double TimesStat::Total() const {
  return User + System + Idle + Nice + Iowait + Irq + Softirq + Steal + Guest + GuestNice;
}

namespace {

// A stat counter in seconds. NaN and infinity are refused: the kernel never
// writes them, and a percentage taken from them would not be a number.
common::NumError parseCounter(std::string_view field, double& seconds) {
  double ticks = 0;
  const common::NumError e = common::parseFloat(field, ticks);
  if (e != common::NumError::None) return e;
  if (!std::isfinite(ticks)) return common::NumError::Range;
  seconds = ticks / ClocksPerSec;
  return common::NumError::None;
}

[[gnu::cold]] Failure cpuCountsDiffer(std::size_t n1, std::size_t n2) {
  return Failure{"received two CPU counts: " + std::to_string(n1) + " != " + std::to_string(n2), 0};
}

}  // namespace

Result<TimesStat> parseStatLine(std::string_view line) {
  Result<TimesStat> result;
  // The first 11 fields are used; the count decides between too few fields
  // and a usable line before any counter is judged. A counter in the
  // kernel's form, plain digits, is read in the pass that finds its field.
  std::array<std::string_view, 11> fields;
  std::array<std::uint64_t, 10> plain{};
  std::array<bool, 10> isPlain{};
  std::size_t count = 0;
  const char* p = line.data();
  const char* const end = p + line.size();
  while (count < fields.size()) {
    p = common::FieldSplitter::skipSpace(p, end);
    if (p == end) break;
    const char* const start = p;
    const bool counter = count > 0;  // every field after the name
    if (counter) isPlain[count - 1] = common::readUint64Field(p, end, plain[count - 1]);
    if (!counter || !isPlain[count - 1]) p = common::FieldSplitter::fieldEnd(p, end);
    fields[count++] = std::string_view(start, static_cast<std::size_t>(p - start));
  }
  if (count < 8) [[unlikely]] {
    result.failure = Failure{"stat does not contain cpu info", 0};
    return result;
  }
  if (fields[0].substr(0, 3) != "cpu") [[unlikely]] {
    result.failure = Failure{"not contain cpu", 0};
    return result;
  }
  TimesStat t;
  // Field order of the kernel's line: user nice system idle iowait irq softirq
  // [steal [guest [guest_nice]]].
  double* const targets[] = {&t.User, &t.Nice,    &t.System, &t.Idle,  &t.Iowait,
                             &t.Irq,  &t.Softirq, &t.Steal,  &t.Guest, &t.GuestNice};
  for (std::size_t i = 1; i < count; ++i) {
    if (isPlain[i - 1]) {
      // As parseFloat reads the same digits: the double nearest the value.
      *targets[i - 1] = static_cast<double>(plain[i - 1]) / ClocksPerSec;
      continue;
    }
    const common::NumError e = parseCounter(fields[i], *targets[i - 1]);
    if (e != common::NumError::None) [[unlikely]] {
      result.failure = common::numberFailure(fields[i], e);
      return result;
    }
  }
  t.CPU = fields[0] == "cpu" ? std::string("cpu-total") : std::string(fields[0]);
  result.value = std::move(t);
  return result;
}

std::pair<double, double> getAllBusy(const TimesStat& t) {
  // Guest time is already counted in user time.
  double tot = t.Total();
  tot -= t.Guest;
  tot -= t.GuestNice;
  double busy = tot;
  busy -= t.Idle;
  busy -= t.Iowait;
  return {tot, busy};
}

double calculateBusy(const TimesStat& t1, const TimesStat& t2) {
  const auto [t1All, t1Busy] = getAllBusy(t1);
  const auto [t2All, t2Busy] = getAllBusy(t2);
  if (t2Busy <= t1Busy) return 0;
  if (t2All <= t1All) return 100;
  const double ratio = (t2Busy - t1Busy) / (t2All - t1All) * 100;
  return std::min(std::max(ratio, 0.0), 100.0);
}

Result<std::vector<double>> calculateAllBusy(const std::vector<TimesStat>& t1,
                                             const std::vector<TimesStat>& t2) {
  Result<std::vector<double>> result;
  if (t1.size() != t2.size()) [[unlikely]] {
    result.failure = cpuCountsDiffer(t1.size(), t2.size());
    return result;
  }
  result.value.reserve(t1.size());
  for (std::size_t i = 0; i < t1.size(); ++i) result.value.push_back(calculateBusy(t1[i], t2[i]));
  return result;
}

std::vector<TimesStat> Times() {
  // Only the first line, the whole-machine one, is read. A file that cannot
  // be opened gives no line and so no sample.
  const Result<common::FileText> text =
      common::readFileView(common::HostProcWithContext("stat"), 1);
  common::LineSplitter lines(text.value.view());
  std::string_view line;
  if (!lines.next(line)) return {};
  Result<TimesStat> t = parseStatLine(line);
  if (!t.ok()) return {};
  std::vector<TimesStat> samples(1);
  samples.front() = std::move(t.value);
  return samples;
}

void Sleep(std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) return;
  // One absolute deadline on the monotonic clock: signals that interrupt the
  // wait do not shorten or lengthen it.
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto ns = interval.count();
  constexpr std::int64_t kBillion = 1000000000;
  const std::int64_t addSec = ns / kBillion;
  std::int64_t nsec = deadline.tv_nsec + ns % kBillion;
  std::int64_t sec = deadline.tv_sec + addSec;
  if (nsec >= kBillion) {
    nsec -= kBillion;
    ++sec;
  }
  deadline.tv_sec = static_cast<time_t>(sec);
  deadline.tv_nsec = static_cast<long>(nsec);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace qorva::cpu
