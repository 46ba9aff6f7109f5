#pragma once
// The query side's connections to the store. A Store is used by one thread at
// a time, so each query worker (QueryPool) gets its own, opened on its first
// query and owned here: they close with the pool. A
// connection that breaks (the database restarted) is replaced on the query
// that finds it broken.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "collector/store.h"

namespace qorva::collector {

class Readers {
 public:
  explicit Readers(std::string db_url) : url_(std::move(db_url)) {}

  /// Runs `read` (a callable taking Store& and returning a Result) on the
  /// calling thread's connection, and returns its result. A read that fails
  /// is run once more on a newly opened connection, which replaces the old
  /// one. When no connection can be opened the result's failure says so and
  /// the next query tries again.
  template <class F>
  auto query(F&& read) -> std::invoke_result_t<F&, Store&>;

 private:
  /// The calling thread's connection; null when it has none.
  Store* current();
  /// Closes the calling thread's connection, if any, and opens a new one;
  /// null when it cannot be opened.
  Store* reopen();

  const std::string url_;
  std::mutex mutex_;  // guards the map, not the stores
  std::unordered_map<std::thread::id, std::unique_ptr<Store>> stores_;
};

template <class F>
auto Readers::query(F&& read) -> std::invoke_result_t<F&, Store&> {
  if (Store* store = current()) {
    auto first = read(*store);
    if (first.ok()) return first;
  }
  Store* fresh = reopen();
  if (fresh == nullptr) {
    std::invoke_result_t<F&, Store&> out;
    out.failure.message = "cannot open";
    return out;
  }
  return read(*fresh);
}

}  // namespace qorva::collector
