#pragma once
// The node ID: given, stored in the node-ID file, or generated and stored.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qorva::probe {

/// Where the probe keeps its node ID.
inline constexpr const char* kNodeIDPath = "/home/agent/qorva-agent.id";

/// Fills `buf` with `len` bytes from a secure random source; a failure
/// carries the message that start-up prints.
using RandomSource = std::function<Failure(unsigned char* buf, std::size_t len)>;

/// getrandom(2) without flags (repeated on EINTR), "/dev/urandom" when the
/// call is missing. Writes a warning to standard error after 60 s of waiting.
Failure kernelRandom(unsigned char* buf, std::size_t len);

/// "Node-" and eight lowercase hex digits from four random bytes.
Result<std::string> generateNodeID(const RandomSource& random);

/// The node ID: `provided` when non-empty; else the trimmed content of the
/// file at `path` when it is a regular file (not a symbolic link) of 1 byte
/// to 64 KiB; else a generated ID, stored at `path` (best effort, only into a
/// regular file, never through a symbolic link). Fails only when the random
/// source fails.
Result<std::string> getOrGenerateNodeID(std::string_view provided, const std::string& path,
                                        const RandomSource& random = kernelRandom);

}  // namespace qorva::probe
