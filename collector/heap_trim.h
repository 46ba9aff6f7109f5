#pragma once
// Gives the heap's free pages back to the system once many connections have
// closed. Each connection's buffers are small allocations, which the
// allocator keeps for reuse after they are freed: without this, the memory
// of a fleet that connected once stays resident after it has gone.

#include <malloc.h>

#include <chrono>
#include <cstdint>

namespace qorva::collector {

class HeapTrim {
 public:
  using Clock = std::chrono::steady_clock;

  /// Connections closed, net, since the most open, before a trim.
  static constexpr std::int64_t kClosed = 1024;
  /// Trims at most this often: a trim holds the allocator's locks briefly.
  static constexpr Clock::duration kEvery = std::chrono::seconds(1);

  /// Called from a housekeeping thread with the connections open now; true
  /// when it trimmed.
  bool tick(std::int64_t open, Clock::time_point now) {
    if (open > peak_) peak_ = open;
    if (peak_ - open < kClosed || now - last_ < kEvery) return false;
    malloc_trim(0);
    peak_ = open;
    last_ = now;
    return true;
  }

 private:
  std::int64_t peak_ = 0;
  Clock::time_point last_{};
};

}  // namespace qorva::collector
