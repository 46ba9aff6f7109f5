#pragma once
// Helpers for the unit tests: a private temporary directory (a proc root, a
// node-ID file's folder), a scoped environment variable, a whole-file read,
// and what a test does when something it needs is missing.

#include <optional>
#include <string>
#include <string_view>

namespace qorva::testing {

/// True under CI (CI=true), where a test whose precondition is missing fails
/// instead of being skipped.
bool inCI();

/// Ends the current test for a missing precondition: skipped with `reason`,
/// or failed under CI. Use in the test body or in SetUp().
#define QORVA_MISSING_PRECONDITION(reason)                                    \
  do {                                                                        \
    if (::qorva::testing::inCI()) FAIL() << "missing under CI: " << (reason); \
    GTEST_SKIP() << (reason);                                                 \
  } while (0)

/// A directory made by mkdtemp under $TMPDIR (else /tmp), removed with
/// everything in it at the end. Throws when it cannot be made.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  /// Writes `content` to `rel` (made with its parent directories); returns
  /// the full path. Throws when it cannot be written.
  std::string write(std::string_view rel, std::string_view content) const;

 private:
  std::string path_;
};

/// Sets (or, with nullopt, unsets) an environment variable for a scope, and
/// puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string key_;
  std::optional<std::string> old_;
};

/// The whole content of the file at `path`. Throws when it cannot be read.
std::string slurp(const std::string& path);

}  // namespace qorva::testing
