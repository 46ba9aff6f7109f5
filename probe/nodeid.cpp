#include "probe/nodeid.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/ascii.h"
#include "base/fd.h"
#include "metrics/common/text.h"

namespace qorva::probe {

namespace {

// The most the node-ID file may hold; a larger file is not a node ID.
constexpr std::size_t kMaxNodeIDFile = 64 * 1024;

// The node-ID file's content. The path may be writable by a user other than
// the probe's own, so the file is opened without following a symbolic link
// and without waiting for a FIFO's writer, and only a regular file of at most
// kMaxNodeIDFile bytes is read: anything else fails as a missing file does.
Result<std::string> readNodeIDFile(const std::string& path) {
  Result<std::string> out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    out.failure = errnoFailure("open " + path, errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.failure = errnoFailure("stat " + path, errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.failure = Failure{path + ": not a regular file", 0};
    return out;
  }
  const Failure tooLarge{path + ": larger than " + std::to_string(kMaxNodeIDFile) + " bytes", 0};
  if (st.st_size > static_cast<off_t>(kMaxNodeIDFile)) {
    out.failure = tooLarge;
    return out;
  }
  // The size is checked again while reading: the file may grow meanwhile.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      out.failure = errnoFailure("read " + path, errno);
      out.value.clear();
      return out;
    }
    if (out.value.size() + static_cast<std::size_t>(n) > kMaxNodeIDFile) {
      out.failure = tooLarge;
      out.value.clear();
      return out;
    }
    out.value.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Stores `id` in a regular file at `path` only. No O_TRUNC at the open: a
// special file placed at the path is left unchanged (and a FIFO without a
// reader fails to open instead of blocking); a regular file is truncated once
// it is known to be one. An existing file keeps its mode.
void storeNodeID(const std::string& path, const std::string& id) {
  // O_NOFOLLOW: a link planted at the path is never written through.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  int r;
  do {
    r = ::ftruncate(fd.get(), 0);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return;
  (void)writeAll(fd.get(), id.data(), id.size());
}

}  // namespace

Failure kernelRandom(unsigned char* buf, std::size_t len) {
  // Before the blocking call, see whether the pool is ready; if not, wait on
  // /dev/random (readable once it is) so a warning can go out after 60 s.
  bool warned = false;
  for (;;) {
    const ssize_t n = ::getrandom(buf, len, GRND_NONBLOCK);
    if (n == static_cast<ssize_t>(len)) return {};
    if (n >= 0 || errno == EINTR) continue;
    if (errno == ENOSYS) break;
    if (errno != EAGAIN) return errnoFailure("getrandom", errno);
    if (warned) break;
    Fd random(::open("/dev/random", O_RDONLY | O_CLOEXEC));
    if (!random) break;
    pollfd p{random.get(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, 60'000);
    } while (r < 0 && errno == EINTR);
    if (r < 0) break;
    if (r == 0) {
      static constexpr char kWarning[] =
          "qorva-agent: warning: blocked for 60 seconds waiting for random data from the kernel\n";
      (void)writeAll(STDERR_FILENO, kWarning, sizeof kWarning - 1);
      warned = true;
    }
  }
  for (;;) {
    const ssize_t n = ::getrandom(buf, len, 0);
    if (n == static_cast<ssize_t>(len)) return {};
    if (n >= 0 || errno == EINTR) continue;
    if (errno != ENOSYS) return errnoFailure("getrandom", errno);
    break;
  }
  Fd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!urandom) return errnoFailure("open /dev/urandom", errno);
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::read(urandom.get(), buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoFailure("read /dev/urandom", errno);
    if (n == 0) return Failure{"read /dev/urandom: unexpected end of file", 0};
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> generateNodeID(const RandomSource& random) {
  Result<std::string> out;
  unsigned char bytes[4] = {};
  if (Failure f = random(bytes, sizeof bytes)) {
    out.failure = std::move(f);
    return out;
  }
  out.value = "Node-";
  ascii::appendHex(out.value, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  return out;
}

Result<std::string> getOrGenerateNodeID(std::string_view provided, const std::string& path,
                                        const RandomSource& random) {
  if (!provided.empty()) return {std::string(provided), {}};
  if (auto stored = readNodeIDFile(path); stored.ok() && !stored.value.empty()) {
    return {std::string(common::trimUnicodeSpace(stored.value)), {}};
  }
  Result<std::string> generated = generateNodeID(random);
  if (generated.ok()) storeNodeID(path, generated.value);
  return generated;
}

}  // namespace qorva::probe
