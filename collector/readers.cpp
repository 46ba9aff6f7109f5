#include "collector/readers.h"

namespace qorva::collector {

Store* Readers::forThisThread() {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard lock(mutex_);
    if (auto it = stores_.find(self); it != stores_.end()) return it->second.get();
  }
  // Opened outside the lock: a slow database holds up only this thread.
  auto opened = openStore(url_);
  if (!opened.ok()) return nullptr;
  std::lock_guard lock(mutex_);
  return (stores_[self] = std::move(opened.value)).get();
}

}  // namespace qorva::collector
