#pragma once
// The collector's clock: Unix time in milliseconds, UTC. The test binary can
// shift it by an offset read from a file, so that tests post reports "in the
// past" and watch nodes turn late and down without waiting.

#include <cstdint>
#include <string>

namespace qorva::collector {

/// Now, in Unix milliseconds (shifted by the offset file's value, if set).
std::int64_t nowMs();

/// Makes nowMs() add the offset (milliseconds, a signed decimal integer) that
/// `path` holds, re-read whenever the file changes. Test binary only.
void setClockOffsetFile(std::string path);

}  // namespace qorva::collector
