#pragma once
// Basic auth against a file of user:HASH lines (crypt(3) hashes: yescrypt or
// sha512-crypt). A verified Authorization value is remembered as a keyed
// hash (HMAC-SHA-256 under a key drawn at start-up), never in the clear.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qorva::collector {

class Auth {
 public:
  /// Reads the auth file. Fails on a missing file, a line without a colon,
  /// an empty user or a hash that is not a yescrypt or sha512-crypt hash.
  static Result<std::unique_ptr<Auth>> load(const std::string& path);

  /// Builds from the file's text (for tests).
  static Result<std::unique_ptr<Auth>> parse(std::string_view text);

  /// True when `authorization` (the header's value) is "Basic base64(user:password)"
  /// of a user in the file with the right password.
  bool check(std::string_view authorization);

  /// True when `authorization` was accepted by check() before; computes no
  /// password hash.
  bool remembered(std::string_view authorization);

 private:
  std::string keyed(std::string_view authorization) const;

  std::map<std::string, std::string, std::less<>> hashes_;
  std::array<unsigned char, 32> key_{};
  std::mutex mutex_;
  std::set<std::string> verified_;  // keyed hashes of accepted header values
};

/// A new yescrypt hash of `password`; failure if the library cannot make one.
Result<std::string> hashPassword(std::string_view password);

/// Decodes standard base64 (with padding); false if malformed.
bool decodeBase64(std::string_view text, std::string& out);

}  // namespace qorva::collector
