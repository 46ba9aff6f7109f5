#include "collector/clock.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace qorva::collector {
namespace {

struct OffsetFile {
  std::mutex mutex;
  std::string path;
  timespec mtime{};
  off_t size = -1;
  std::int64_t offset_ms = 0;
};

OffsetFile& offsetFile() {
  static OffsetFile file;
  return file;
}

std::atomic<bool> offset_enabled{false};

std::int64_t currentOffset() {
  OffsetFile& f = offsetFile();
  std::lock_guard lock(f.mutex);
  struct stat st {};
  if (::stat(f.path.c_str(), &st) != 0) {
    return f.offset_ms;
  }
  if (st.st_size != f.size || st.st_mtim.tv_sec != f.mtime.tv_sec ||
      st.st_mtim.tv_nsec != f.mtime.tv_nsec) {
    std::ifstream in(f.path);
    long long value = 0;
    if (in >> value) {
      f.offset_ms = value;
      f.size = st.st_size;
      f.mtime = st.st_mtim;
    }
  }
  return f.offset_ms;
}

}  // namespace

std::int64_t nowMs() {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  if (offset_enabled.load(std::memory_order_relaxed)) {
    now += currentOffset();
  }
  return now;
}

void setClockOffsetFile(std::string path) {
  OffsetFile& f = offsetFile();
  {
    std::lock_guard lock(f.mutex);
    f.path = std::move(path);
    f.size = -1;
  }
  offset_enabled.store(true);
}

}  // namespace qorva::collector
