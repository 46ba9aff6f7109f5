#pragma once
// Seconds since boot from sysinfo.

#include <cstdint>
#include <sys/sysinfo.h>

#include "base/result.h"

namespace qorva::host {

/// The kernel's uptime field, taken bit for bit as unsigned.
std::uint64_t uptimeFromSysinfo(const struct sysinfo& info);

/// sysinfo's uptime; 0 and the errno failure when the call fails.
Result<std::uint64_t> Uptime();

}  // namespace qorva::host
