#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace qorva {

namespace {

// Reads to the end of `fd` into `text`. A regular file is read into one
// buffer of its size and a byte more, where the read that sees its end
// lands: no copy of it stays behind in memory given back. Proc files say 0
// and are read by the page.
void readAll(int fd, const struct stat* st, std::string& text) {
  if (st != nullptr && S_ISREG(st->st_mode) && st->st_size > 0) {
    text.reserve(static_cast<std::size_t>(st->st_size) + 1);
  }
  for (;;) {
    const std::size_t had = text.size();
    if (text.capacity() == had) text.reserve(had + 4096);
    text.resize(text.capacity());
    const ssize_t n = ::read(fd, text.data() + had, text.size() - had);
    text.resize(n > 0 ? had + static_cast<std::size_t>(n) : had);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

std::string octalMode(mode_t mode) {
  std::string out = "0";
  for (int shift = 6; shift >= 0; shift -= 3) out += static_cast<char>('0' + ((mode >> shift) & 7));
  return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Result<std::string> out;
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    out.failure = errnoFailure("open " + path, errno);
    return out;
  }
  struct stat st {};
  readAll(fd.get(), ::fstat(fd.get(), &st) == 0 ? &st : nullptr, out.value);
  return out;
}

Result<std::string> readPrivateFile(const std::string& path) {
  Result<std::string> out;
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    out.failure = errnoFailure("open " + path, errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.failure = errnoFailure("stat " + path, errno);
    return out;
  }
  std::string why;
  if ((st.st_mode & S_IROTH) != 0) why = "other users may read it";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (!why.empty()) why += ", ";
    why += (st.st_mode & S_IWOTH) != 0 ? "other users may write it" : "its group may write it";
  }
  if (!why.empty()) {
    out.failure.message =
        path + " has mode " + octalMode(st.st_mode & 0777) + ": " + why + " (0600 or 0640 will do)";
    return out;
  }
  readAll(fd.get(), &st, out.value);
  return out;
}

}  // namespace qorva
