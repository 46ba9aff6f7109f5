/*
 * Turns an address string into a listening TCP socket. The text is split and parsed into a socket
 * address first, so a malformed one fails before any socket exists. An Fd then holds the socket
 * through the option, bind and listen steps, and releases it to the caller only when all have
 * succeeded.
 */
#include "collector/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "collector/options.h"

namespace qorva::collector {

// An unreadable or unparsable setting counts as 0 and gives 4096; 128 also gives 4096, and 8192
// stays 8192.
int listenBacklog() {
  constexpr int kLeast = 4096;
  int somaxconn = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
    if (std::fscanf(f, "%d", &somaxconn) != 1) somaxconn = 0;
    std::fclose(f);
  }
  return somaxconn > kLeast ? somaxconn : kLeast;
}

Result<int> bindListener(std::string_view listen) {
  Result<int> out;
  std::string host;
  std::uint16_t port = 0;
  if (!splitListen(listen, host, port)) {
    out.failure.message = "--listen: expected ADDR:PORT, got \"" + std::string(listen) + "\"";
    return out;
  }
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    len = sizeof *a6;
    if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) {
      out.failure.message = "--listen: bad IPv6 address " + host;
      return out;
    }
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    len = sizeof *a4;
    // inet_pton resolves no names, so localhost is the one name accepted here.
    const std::string h = host == "localhost" ? "127.0.0.1" : host;
    if (inet_pton(AF_INET, h.c_str(), &a4->sin_addr) != 1) {
      out.failure.message = "--listen: bad IPv4 address " + host + " (give a numeric address)";
      return out;
    }
  }
  Fd fd(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  // The steps short-circuit, so errno belongs to the first that failed; IPV6_V6ONLY has to be set
  // before bind.
  if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (addr.ss_family == AF_INET6 &&
       setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
      bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd.get(), listenBacklog()) != 0) {
    out.failure.message = "cannot listen on " + std::string(listen) + ": " + std::strerror(errno);
    return out;
  }
  out.value = fd.release();
  return out;
}

}  // namespace qorva::collector
