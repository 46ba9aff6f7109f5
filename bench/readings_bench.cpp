// Parse cost against read cost of the host readings' proc files.
//
// For each of this machine's files (/proc/stat's first line, /proc/meminfo,
// /proc/net/dev) it measures
//   Read/<file>    open + read() to the end (stat: the first page) + close,
//   Parse/<file>   the reading's parser on text already in memory,
//   Reading/<file> the whole reading as the probe calls it.
// The "allocs" counter is the heap allocations per iteration: the parsers
// allocate only for their records.
//
//   readings_bench [--benchmark_* options]
//
// Under bench/readings_bench_netns.sh the run happens in a private network
// namespace with 10,000 extra interfaces, so that "net/dev" is the kernel's
// own 10,000-interface file.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "metrics/common/proc.h"
#include "metrics/cpu/cpu.h"
#include "metrics/mem/mem.h"
#include "metrics/net/net.h"

// Counts heap allocations, to show that parsing does not allocate per line.
// (GCC sees the replaced operators inlined next to std::free and warns of a
// mismatch that is none: they are this benchmark's operator new and delete.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long> gAllocs{0};

__attribute__((noinline)) void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qorva;

struct File {
  std::string label;
  std::string path;
  bool firstLineOnly;
  std::string text;  // what the parser gets
  std::size_t lines = 0;
};

std::vector<File> gFiles;

// The plain read of a file: what any reader must pay.
std::size_t plainRead(const std::string& path, bool firstPage, std::vector<char>& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), firstPage ? 4096 : buf.size());
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
    if (firstPage) break;
  }
  ::close(fd);
  return total;
}

void setAllocs(benchmark::State& state, long before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocs.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_Read(benchmark::State& state, const File* f) {
  std::vector<char> buf(4 << 20);
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = plainRead(f->path, f->firstLineOnly, buf);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["lines"] = static_cast<double>(f->lines);
}

void BM_Parse(benchmark::State& state, const File* f) {
  const long before = gAllocs.load();
  if (f->label == "stat") {
    for (auto _ : state) {
      auto t = cpu::parseStatLine(f->text);
      benchmark::DoNotOptimize(t);
    }
  } else if (f->label == "meminfo") {
    for (auto _ : state) {
      auto m = mem::parseMeminfo(f->text);
      benchmark::DoNotOptimize(m);
    }
  } else {
    for (auto _ : state) {
      auto nics = net::parseNetDev(f->text);
      auto all = net::getIOCountersAll(nics.value);
      benchmark::DoNotOptimize(all);
    }
  }
  setAllocs(state, before);
}

void BM_Reading(benchmark::State& state, const File* f) {
  const long before = gAllocs.load();
  if (f->label == "stat") {
    for (auto _ : state) benchmark::DoNotOptimize(cpu::Times());
  } else if (f->label == "meminfo") {
    for (auto _ : state) benchmark::DoNotOptimize(mem::VirtualMemory());
  } else {
    for (auto _ : state) benchmark::DoNotOptimize(net::IOCountersByFileWithContext(false, f->path));
  }
  setAllocs(state, before);
}

}  // namespace

int main(int argc, char** argv) {
  ::unsetenv("HOST_PROC");
  gFiles = {
      {"stat", "/proc/stat", true, ""},
      {"meminfo", "/proc/meminfo", false, ""},
      {"net/dev", "/proc/net/dev", false, ""},
  };
  for (File& f : gFiles) {
    f.text = common::readFileText(f.path, f.firstLineOnly ? 1 : UINT64_MAX).value;
    f.lines = static_cast<std::size_t>(std::count(f.text.begin(), f.text.end(), '\n'));
    if (f.firstLineOnly && !f.text.empty() && f.text.back() == '\n') f.text.pop_back();
  }
  for (const File& f : gFiles) {
    benchmark::RegisterBenchmark(("Read/" + f.label).c_str(), BM_Read, &f);
    benchmark::RegisterBenchmark(("Parse/" + f.label).c_str(), BM_Parse, &f);
    benchmark::RegisterBenchmark(("Reading/" + f.label).c_str(), BM_Reading, &f);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
