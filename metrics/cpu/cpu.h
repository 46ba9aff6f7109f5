#pragma once
// CPU busy percentage from the first line of <proc>/stat.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qorva::cpu {

/// Clock ticks per second of the stat counters.
inline constexpr double ClocksPerSec = 100.0;

/// One sample of one CPU line; times in seconds.
struct TimesStat {
  std::string CPU;
  double User = 0, System = 0, Idle = 0, Nice = 0, Iowait = 0, Irq = 0, Softirq = 0, Steal = 0,
         Guest = 0, GuestNice = 0;

  /// Sum of the ten time fields, added left to right in declaration order.
  double Total() const;
};

/// Parses one stat line. Fails on fewer than 8 fields, a first field not
/// starting with "cpu", or a counter that is not a finite number.
Result<TimesStat> parseStatLine(std::string_view line);

/// (tot, busy): total minus guest time, and the part of it not idle.
std::pair<double, double> getAllBusy(const TimesStat& t);
/// Busy percentage between two samples of the same line, in [0, 100].
double calculateBusy(const TimesStat& t1, const TimesStat& t2);
/// Element-wise calculateBusy; fails when the lists differ in length.
Result<std::vector<double>> calculateAllBusy(const std::vector<TimesStat>& t1,
                                             const std::vector<TimesStat>& t2);

/// The whole-machine sample: one element, or none when the line is missing or
/// does not parse. Never fails.
std::vector<TimesStat> Times();

/// Waits for `interval`: one absolute deadline on CLOCK_MONOTONIC, which
/// signals neither cut short nor extend. Returns at once when `interval` <= 0.
void Sleep(std::chrono::nanoseconds interval);

/// Busy percentage of the whole machine over `interval`: Times(),
/// sleep(interval), Times(), calculateAllBusy. `sleep` is any callable taking
/// the interval (a template, so that the call compiles into the caller
/// rather than through a std::function); it defaults to Sleep.
template <class SleepFn>
Result<std::vector<double>> Percent(std::chrono::nanoseconds interval, SleepFn&& sleep) {
  const std::vector<TimesStat> cpuTimes1 = Times();
  sleep(interval);
  const std::vector<TimesStat> cpuTimes2 = Times();
  return calculateAllBusy(cpuTimes1, cpuTimes2);
}

inline Result<std::vector<double>> Percent(std::chrono::nanoseconds interval) {
  return Percent(interval, Sleep);
}

}  // namespace qorva::cpu
