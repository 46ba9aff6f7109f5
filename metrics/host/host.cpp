#include "metrics/host/host.h"

#include <cerrno>

namespace qorva::host {

std::uint64_t uptimeFromSysinfo(const struct sysinfo& info) {
  // Seconds since boot; the signed field is taken bit for bit.
  return static_cast<std::uint64_t>(info.uptime);
}

Result<std::uint64_t> Uptime() {
  struct sysinfo info {};
  Result<std::uint64_t> result;
  if (::sysinfo(&info) != 0) {
    result.failure = errnoFailure("sysinfo", errno);
    return result;
  }
  result.value = uptimeFromSysinfo(info);
  return result;
}

}  // namespace qorva::host
