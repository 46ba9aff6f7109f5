// What confinement adds to the system calls a report cycle makes: the same
// calls timed in one process before and after confineProcess() (the seccomp
// filter runs in front of every call; Landlock checks every open). The
// unconfined runs are registered first and run first; the first confined
// run confines the process, once, and prints how long that took.
//
//   confine_bench [--benchmark_...]

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "confine/confine.h"

namespace {

void confineOnce() {
  static const bool done = [] {
    const auto cpu = [] {
      timespec ts{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
    };
    const double c0 = cpu();
    const auto t0 = std::chrono::steady_clock::now();
    const qorva::confine::ConfineOutcome c =
        qorva::confine::confineProcess(qorva::confine::Policy{});
    const auto took = std::chrono::steady_clock::now() - t0;
    std::fprintf(stderr,
                 "confineProcess(): %.0f us CPU, %.0f us elapsed (Landlock ABI %d %s, "
                 "seccomp %s)\n",
                 cpu() - c0, std::chrono::duration<double, std::micro>(took).count(), c.landlockABI,
                 c.landlockApplied ? "applied" : "NOT applied",
                 c.seccompApplied ? "applied" : "NOT applied");
    return true;
  }();
  (void)done;
}

// The cheapest call: the filter's cost alone.
void getppidCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(getppid());
}

// Open, read and close a proc file, as each reading does.
void readProcMeminfo(benchmark::State& state) {
  char buf[8192];
  for (auto _ : state) {
    const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(read(fd, buf, sizeof buf));
    close(fd);
  }
}

// A socket made and closed, as each new connection does: the argument
// filter reads socket()'s family and protocol.
void socketAndClose(benchmark::State& state) {
  for (auto _ : state) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    benchmark::DoNotOptimize(fd);
    close(fd);
  }
}

void statfsAndSysinfo(benchmark::State& state) {
  struct statfs fs;
  struct sysinfo si;
  for (auto _ : state) {
    benchmark::DoNotOptimize(statfs("/", &fs));
    benchmark::DoNotOptimize(sysinfo(&si));
  }
}

void registerAll(bool confined) {
  const std::string suffix = confined ? "/confined" : "/unconfined";
  const auto wrap = [confined](void (*fn)(benchmark::State&)) {
    return [confined, fn](benchmark::State& state) {
      if (confined) confineOnce();
      fn(state);
    };
  };
  benchmark::RegisterBenchmark(("getppid" + suffix).c_str(), wrap(getppidCall));
  benchmark::RegisterBenchmark(("read_proc_meminfo" + suffix).c_str(), wrap(readProcMeminfo));
  benchmark::RegisterBenchmark(("statfs_sysinfo" + suffix).c_str(), wrap(statfsAndSysinfo));
  benchmark::RegisterBenchmark(("socket_close" + suffix).c_str(), wrap(socketAndClose));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  registerAll(false);
  registerAll(true);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
