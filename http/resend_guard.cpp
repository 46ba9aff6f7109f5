#include "http/resend_guard.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <optional>

namespace qorva::http {
namespace {

// The segments with data that a TCP socket has received so far (a FIN
// alone is not one), or nullopt when the kernel does not say.
std::optional<std::uint32_t> dataSegmentsIn(curl_socket_t fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) {
    return std::nullopt;
  }
  return info.tcpi_data_segs_in;
}

}  // namespace

void ResendGuard::closing(curl_socket_t fd) {
  if (fd != keptSocket_) return;
  // Closed before the request went out (libcurl's check of a connection it
  // takes up again), it has answered nothing.
  if (sends_ > 0) {
    const std::optional<std::uint32_t> received = dataSegmentsIn(fd);
    if (!received || *received != keptReceived_) answerBegun_ = true;
  }
  keptSocket_ = CURL_SOCKET_BAD;
}

void ResendGuard::ended(curl_socket_t kept) {
  keptSocket_ = CURL_SOCKET_BAD;
  if (kept == CURL_SOCKET_BAD) return;
  if (const std::optional<std::uint32_t> received = dataSegmentsIn(kept)) {
    keptSocket_ = kept;
    keptReceived_ = *received;
  }
}

}  // namespace qorva::http
