#pragma once
// Two caps against a flood from the network: on the distinct node IDs the
// store takes, and on the connections kept from one client address. Both
// are checked on the threads that take requests, in memory, under a mutex
// held for a hash lookup.

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/result.h"
#include "collector/store.h"

namespace qorva::collector {

/// The node IDs known (stored, or on their way to the store), at most
/// `max` of them.
class NodeCap {
 public:
  explicit NodeCap(std::size_t max) : max_(max) {}
  NodeCap(const NodeCap&) = delete;
  NodeCap& operator=(const NodeCap&) = delete;

  /// Adds the IDs the store already holds (at start-up), beyond the cap
  /// too: the store's nodes are known, whatever the cap says now.
  Failure load(Store& store);

  enum class Admit : std::uint8_t { known, added, refused };
  /// A report from `node_id`: known, added (it was new and the cap has
  /// room) or refused (new, and the cap is reached).
  Admit admit(std::string_view node_id);
  /// Forgets an ID added by admit() whose report was not stored, so that a
  /// flood the store refused leaves no IDs behind.
  void forget(std::string_view node_id);

  std::size_t size() const;
  std::size_t max() const { return max_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const std::size_t max_;
  mutable std::mutex mutex_;
  // The IDs live for the process's life, and a new one is added on the
  // thread that takes its report, between the connections' buffers: from
  // a pool of large blocks, so that they do not pin the pages those buffers
  // free when the connections close.
  std::pmr::unsynchronized_pool_resource pool_;
  std::pmr::unordered_set<std::pmr::string, Hash, std::equal_to<>> ids_{&pool_};
};

/// The connections open from each client address, at most `max` each (0:
/// no limit). An address is forgotten when its last connection closes, so
/// the table holds at most one entry per open connection. Kept here rather
/// than by libmicrohttpd's own per-address limit, which closes a connection
/// without telling the program: /metrics could not count it.
class AddressCap {
 public:
  explicit AddressCap(std::uint32_t max) : max_(max) {}
  AddressCap(const AddressCap&) = delete;
  AddressCap& operator=(const AddressCap&) = delete;

  /// A connection from `address` opened: true when it may stay (counted,
  /// and to be closed() later), false when the address has `max` already
  /// (not counted).
  bool opened(const std::string& address);
  void closed(const std::string& address);

 private:
  const std::uint32_t max_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::uint32_t> open_;
};

}  // namespace qorva::collector
