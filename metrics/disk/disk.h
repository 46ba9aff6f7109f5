#pragma once
// File-system usage from statfs.

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/vfs.h>

#include "base/result.h"

namespace qorva::disk {

struct UsageStat {
  std::string Path;
  std::string Fstype;
  std::uint64_t Total = 0;
  std::uint64_t Free = 0;  // available to unprivileged users
  std::uint64_t Used = 0;
  double UsedPercent = 0;  // Used / (Used + Free) * 100
  std::uint64_t InodesTotal = 0;
  std::uint64_t InodesUsed = 0;
  std::uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
};

/// Name of a file-system magic number, or "" when unknown.
std::string_view getFsType(std::int64_t fsType);

/// Decodes backslash-octal escapes ("\040" is a space); returns `path`
/// unchanged when it is not well-formed escaped text.
std::string unescapeFstab(std::string_view path);

/// Turns the kernel's answer for `path` into the record.
UsageStat usageFromStatfs(std::string_view path, const struct statfs& st);

/// statfs(path) turned into the record; on failure, the errno failure.
Result<UsageStat> Usage(const std::string& path);

}  // namespace qorva::disk
