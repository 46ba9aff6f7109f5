#pragma once
// The node ID: given, stored in the node-ID file, or generated and stored.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "metrics/common/result.h"

namespace qorva::probe {

/// Where the probe keeps its node ID.
inline constexpr const char* kNodeIDPath = "/home/agent/qorva-agent.id";

/// `text` without leading and trailing white space: U+0009..U+000D, U+0020,
/// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
/// and U+3000 in UTF-8. A byte that does not begin a valid UTF-8 sequence is
/// not white space.
std::string_view trimSpace(std::string_view text);

/// Fills `buf` with `len` bytes from the kernel's secure random source.
/// `warn` is called once if the source has blocked for 60 seconds.
using RandomSource = std::function<Failure(unsigned char* buf, std::size_t len)>;

/// getrandom(2) without flags (repeated on EINTR), "/dev/urandom" when the
/// call is missing. Writes a warning to standard error after 60 s of waiting.
Failure kernelRandom(unsigned char* buf, std::size_t len);

/// "Node-" and eight lowercase hex digits from four random bytes.
Result<std::string> generateNodeID(const RandomSource& random);

/// The node ID: `provided` when non-empty; else the trimmed content of the
/// file at `path` when it holds at least one byte; else a generated ID, stored
/// at `path` (best effort, never through a symbolic link). Fails only when
/// the random source fails.
Result<std::string> getOrGenerateNodeID(std::string_view provided, const std::string& path,
                                        const RandomSource& random = kernelRandom);

}  // namespace qorva::probe
