#pragma once
// Reading a whole file; a secret one only when private.

#include <string>

#include "base/result.h"

namespace qorva {

/// The bytes of the file at `path`. Fails ("open PATH: reason", with the
/// errno) only when the file cannot be opened; a read error after that ends
/// the text where it happened, so a directory reads as empty.
Result<std::string> readFile(const std::string& path);

/// As readFile, for a file that holds a secret: fails, reading nothing,
/// when others may read the file or its group or others may write it
/// ("PATH has mode 0644: other users may read it (...)"). 0600, 0640 and
/// 0400 pass.
Result<std::string> readPrivateFile(const std::string& path);

}  // namespace qorva
