#pragma once
// The database's files kept private: the SQLite file and its -wal and -shm
// hold the fleet's data, and only the account the collector serves as may
// read them.

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/result.h"

namespace qorva::collector {

/// The account that owns the database's files: the one a collector started
/// as root serves as.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

/// Makes the file at `path` private: no bit for the group or others
/// (0644 becomes 0600), and owned by `owner` when given. With `create`, a
/// missing file is created empty with mode 0600; otherwise it stays missing.
/// With `owner` (the process is root), a symbolic link is not followed, and
/// a file with other hard links is refused: root never changes a file that
/// the account could have planted. Value: a line saying what changed, empty
/// when nothing did. Failure: why the file cannot be made private.
Result<std::string> keepPrivate(const std::string& path, const std::optional<FileOwner>& owner,
                                bool create);

}  // namespace qorva::collector
