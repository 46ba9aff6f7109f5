#pragma once
// A URL's password hidden, for a line that shows the URL.

#include <string>
#include <string_view>

namespace qorva {

/// Where the password of the user information ("user:password@") ends. It
/// starts after the first ":" of the user information, which starts after
/// the first "://".
enum class PasswordEnd {
  /// At the first "@" of the authority (before any "/"), as a URL parser
  /// that accepted the URL read it; without "://" there is none.
  firstAt,
  /// At the last "@" of the whole text, with or without "://" before it: a
  /// password written raw may hold "/", "?", "#" or "@", and the text need
  /// not parse. Whichever "@" really ends it, the last one ends it no
  /// earlier, so a secret is never shown; what lies between is hidden too.
  lastAt,
};

/// How maskPassword hides a password.
struct PasswordMask {
  std::string_view shownAs;  // the text shown in the password's place
  PasswordEnd end = PasswordEnd::lastAt;
  /// "password=" query parameters are hidden too (PostgreSQL's URLs take one).
  bool queryParameter = false;
};

/// `url` with its password replaced by `mask.shownAs`; text without one
/// comes back byte for byte.
std::string maskPassword(std::string_view url, const PasswordMask& mask);

}  // namespace qorva
