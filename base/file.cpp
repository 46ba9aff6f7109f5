#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace qorva {

Result<std::string> readFile(const std::string& path) {
  Result<std::string> out;
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    out.failure = errnoFailure("open " + path, errno);
    return out;
  }
  // A regular file is read into one buffer of its size and a byte more,
  // where the read that sees its end lands: no copy of it stays behind in
  // memory given back. Proc files say 0 and are read by the page.
  std::string& text = out.value;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    text.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  for (;;) {
    const std::size_t had = text.size();
    if (text.capacity() == had) text.reserve(had + 4096);
    text.resize(text.capacity());
    const ssize_t n = ::read(fd.get(), text.data() + had, text.size() - had);
    text.resize(n > 0 ? had + static_cast<std::size_t>(n) : had);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
  }
}

}  // namespace qorva
