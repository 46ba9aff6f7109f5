/*
 * Opens one database file, creates it if asked, and tightens its mode and ownership through the
 * open descriptor. The checks and changes after the open use that descriptor rather than the path,
 * so a rename in the meantime cannot redirect them to another file. Mode is handled before owner;
 * a failed chown therefore returns a failure with the mode already tightened.
 */
#include "collector/db_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd.h"

namespace qorva::collector {
namespace {

// The mask drops the file type bits that st_mode also carries: 0100644 prints as 0644.
std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

Result<std::string> keepPrivate(const std::string& path, const std::optional<FileOwner>& owner,
                                bool create) {
  Result<std::string> out;
  auto fail = [&](const std::string& why) {
    out.failure.message = "sqlite: " + path + " cannot be made private: " + why;
    return out;
  };
  const int nofollow = owner ? O_NOFOLLOW : 0;
  // O_NONBLOCK keeps a FIFO at this path from blocking the open until a writer appears; the
  // regular-file check below then refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | nofollow));
  if (fd.get() < 0 && errno == ENOENT) {
    if (!create) return out;
    // Created 0600 whatever the umask, before anything is written to it.
    fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                    0600));
  }
  if (fd.get() < 0) {
    return fail(errno == ELOOP ? "a symbolic link, which root does not follow"
                               : std::string(std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (owner && st.st_nlink > 1) return fail("it has other hard links");
  std::string changed;
  if ((st.st_mode & 077) != 0) {
    // Keeps the owner's bits as they are and adds none: 0640 becomes 0600, 0444 becomes 0400.
    const mode_t tight = st.st_mode & 0700;
    if (::fchmod(fd.get(), tight) != 0) {
      return fail("mode " + octal(st.st_mode) + ", owned by uid " + std::to_string(st.st_uid) +
                  ": " + std::strerror(errno));
    }
    changed = "mode " + octal(st.st_mode) + " to " + octal(tight);
  }
  if (owner && (st.st_uid != owner->uid || st.st_gid != owner->gid)) {
    if (::fchown(fd.get(), owner->uid, owner->gid) != 0) {
      return fail(std::string("chown to ") + owner->name + ": " + std::strerror(errno));
    }
    // st was read before the changes, so it still gives the old uid.
    changed += (changed.empty() ? "" : ", ") + std::string("owner uid ") +
               std::to_string(st.st_uid) + " to " + owner->name + " (uid " +
               std::to_string(owner->uid) + ")";
  }
  // An empty file holds nothing yet (one just created is private from its
  // start): nothing to say.
  if (!changed.empty() && st.st_size > 0)
    out.value = "sqlite: made " + path + " private: " + changed;
  return out;
}

}  // namespace qorva::collector
