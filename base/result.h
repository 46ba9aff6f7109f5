#pragma once
// Results and failures as values: a reading, a parse or an exchange returns
// its value together with a failure that is empty on success.

#include <string>
#include <string_view>
#include <utility>

namespace qorva {

/// A failure indication. An empty message means "no failure".
struct Failure {
  std::string message;
  int errnum = 0;  // the system's error number, when a system call failed

  explicit operator bool() const noexcept { return !message.empty(); }
};

/// A failure from a system call: "<what>: <strerror(errnum)>".
[[gnu::cold]] Failure errnoFailure(std::string_view what, int errnum);

/// A value and a failure. Some operations return a partial value together
/// with a failure (the records read before a bad line, for instance); the
/// operation's own comment says what `value` holds when `failure` is set.
template <class T>
struct Result {
  T value{};
  Failure failure;

  bool ok() const noexcept { return !failure; }
};

}  // namespace qorva
