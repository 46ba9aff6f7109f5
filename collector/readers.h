#pragma once
// The query side's connections to the store. A Store is used by one thread at
// a time, so each of the server's threads that answers a query gets its own,
// opened on its first query and owned here: they close with the server.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "collector/store.h"

namespace qorva::collector {

class Readers {
 public:
  explicit Readers(std::string db_url) : url_(std::move(db_url)) {}

  /// The calling thread's connection; null when it cannot be opened.
  Store* forThisThread();

 private:
  const std::string url_;
  std::mutex mutex_;  // guards the map, not the stores
  std::unordered_map<std::thread::id, std::unique_ptr<Store>> stores_;
};

}  // namespace qorva::collector
