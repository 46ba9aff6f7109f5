#pragma once
// Reading a whole file.

#include <string>

#include "base/result.h"

namespace qorva {

/// The bytes of the file at `path`. Fails ("open PATH: reason", with the
/// errno) only when the file cannot be opened; a read error after that ends
/// the text where it happened, so a directory reads as empty.
Result<std::string> readFile(const std::string& path);

}  // namespace qorva
