#include "collector/query_pool.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace qorva::collector {

QueryPool::QueryPool(std::string db_url, QueryPoolLimits limits)
    : readers_(std::move(db_url)), limits_(std::move(limits)) {
  for (unsigned i = 0; i < limits_.threads; ++i) threads_.emplace_back([this] { work(); });
}

QueryPool::~QueryPool() { stop(); }

bool QueryPool::submit(Run run, void* ctx) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || in_flight_ >= limits_.reads) return false;
    ++in_flight_;
    queue_.push_back({run, ctx});
  }
  wake_.notify_one();
  return true;
}

void QueryPool::finished() {
  std::lock_guard lock(mutex_);
  if (in_flight_ > 0) --in_flight_;
}

std::size_t QueryPool::inFlight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void QueryPool::work() {
  // Linux gives each thread its own niceness, which starts as the
  // process's. Raising it needs no privilege; where it fails, the worker
  // runs at the process's.
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, std::min(19, now + limits_.nice));
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // stop() takes the queue: a stopping pool's queue is empty.
      if (queue_.empty()) return;
      job = queue_.front();
      queue_.pop_front();
    }
    hold();
    job.run(job.ctx, &readers_);
  }
}

// The test binary's held reads: until the file appears, or the pool stops.
void QueryPool::hold() const {
  if (limits_.hold_until.empty()) return;
  struct stat st {};
  while (::stat(limits_.hold_until.c_str(), &st) != 0) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void QueryPool::stop() {
  std::lock_guard stopping(stop_mutex_);
  std::deque<Job> refused;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    refused.swap(queue_);
  }
  wake_.notify_all();
  for (Job& job : refused) job.run(job.ctx, nullptr);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace qorva::collector
