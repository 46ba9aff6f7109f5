#include "collector/caps.h"

namespace qorva::collector {

Failure NodeCap::load(Store& store) {
  Result<std::vector<NodeRow>> nodes = store.nodes();
  if (!nodes.ok()) return Failure{"reading the known nodes: " + nodes.failure.message};
  std::lock_guard lock(mutex_);
  ids_.reserve(nodes.value.size());
  for (const NodeRow& row : nodes.value) ids_.emplace(std::string_view(row.last.node_id));
  return {};
}

NodeCap::Admit NodeCap::admit(std::string_view node_id) {
  std::lock_guard lock(mutex_);
  if (ids_.find(node_id) != ids_.end()) return Admit::known;
  if (ids_.size() >= max_) return Admit::refused;
  ids_.emplace(node_id);
  return Admit::added;
}

void NodeCap::forget(std::string_view node_id) {
  std::lock_guard lock(mutex_);
  if (auto it = ids_.find(node_id); it != ids_.end()) ids_.erase(it);
}

std::size_t NodeCap::size() const {
  std::lock_guard lock(mutex_);
  return ids_.size();
}

bool AddressCap::opened(const std::string& address) {
  if (max_ == 0) return true;
  std::lock_guard lock(mutex_);
  std::uint32_t& n = open_[address];
  if (n >= max_) return false;
  ++n;
  return true;
}

void AddressCap::closed(const std::string& address) {
  if (max_ == 0) return;
  std::lock_guard lock(mutex_);
  auto it = open_.find(address);
  if (it == open_.end()) return;
  if (--it->second == 0) open_.erase(it);
}

}  // namespace qorva::collector
