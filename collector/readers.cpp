#include "collector/readers.h"

namespace qorva::collector {

Store* Readers::current() {
  std::lock_guard lock(mutex_);
  auto it = stores_.find(std::this_thread::get_id());
  return it == stores_.end() ? nullptr : it->second.get();
}

Store* Readers::reopen() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_ptr<Store> old;
  {
    std::lock_guard lock(mutex_);
    if (auto it = stores_.find(self); it != stores_.end()) {
      old = std::move(it->second);
      stores_.erase(it);
    }
  }
  // Closed and opened outside the lock: a slow database holds up only this
  // thread.
  old.reset();
  auto opened = openStore(url_);
  if (!opened.ok()) return nullptr;
  std::lock_guard lock(mutex_);
  return (stores_[self] = std::move(opened.value)).get();
}

}  // namespace qorva::collector
