#pragma once
// Basic auth against a file of user:HASH lines (crypt(3) hashes: yescrypt or
// sha512-crypt). A verified Authorization value is remembered as a keyed
// hash (HMAC-SHA-256 under a key drawn at start-up), never in the clear.

#include <array>
#include <atomic>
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
  /// Reads the auth file. Fails on a missing file, one others may read or
  /// its group or others may write (readPrivateFile), a line without a colon,
  /// an empty user or a hash that is not a yescrypt or sha512-crypt hash.
  static Result<std::unique_ptr<Auth>> load(const std::string& path);

  /// Builds from the file's text (for tests).
  static Result<std::unique_ptr<Auth>> parse(std::string_view text);

  /// True when `authorization` (the header's value) is "Basic base64(user:password)"
  /// of a user in the file with the right password, in canonical base64 and
  /// without a NUL. Once past the scheme and the base64, every refusal costs
  /// one password hash, an unknown user's too.
  bool check(std::string_view authorization);

  /// True when `authorization` was accepted by check() before; computes no
  /// password hash.
  bool remembered(std::string_view authorization);

  /// Password hashes computed by check() so far.
  std::uint64_t hashCalls() const { return hash_calls_.load(std::memory_order_relaxed); }

 private:
  std::string keyed(std::string_view authorization) const;

  std::map<std::string, std::string, std::less<>> hashes_;
  std::string dummy_;  // an unknown user's password is checked against it
  std::atomic<std::uint64_t> hash_calls_{0};
  std::array<unsigned char, 32> key_{};
  std::mutex mutex_;
  std::set<std::string> verified_;  // keyed hashes of accepted header values
};

/// A new yescrypt hash of `password`; failure if the library cannot make one.
Result<std::string> hashPassword(std::string_view password);

/// Decodes canonical base64 (padded, no white space, zero trailing bits);
/// false for anything else.
bool decodeBase64(std::string_view text, std::string& out);

}  // namespace qorva::collector
