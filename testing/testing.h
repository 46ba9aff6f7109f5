#pragma once
// Test helpers: a private temporary directory that plays the proc root, a
// scoped environment variable, and what a test does when something it needs
// is missing. For the unit tests only.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace qorva::testing {

/// True under CI (CI=true), where a test whose precondition is missing fails
/// instead of being skipped.
inline bool inCI() {
  const char* v = std::getenv("CI");
  return v != nullptr && (std::string_view(v) == "true" || std::string_view(v) == "1");
}

/// Ends the current test for a missing precondition: skipped with `reason`,
/// or failed under CI. Use in the test body or in SetUp().
#define QORVA_MISSING_PRECONDITION(reason)                           \
  do {                                                               \
    if (::qorva::testing::inCI()) FAIL() << "missing under CI: " << (reason); \
    GTEST_SKIP() << (reason);                                        \
  } while (0)

/// A directory made by mkdtemp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                          "/qorva-metrics-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    ::nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  /// Writes `content` to `rel` (made with its parent directories); returns
  /// the full path.
  std::string write(std::string_view rel, std::string_view content) const {
    const std::string full = *this / rel;
    for (std::size_t i = path_.size() + 1; (i = full.find('/', i)) != std::string::npos; ++i)
      ::mkdir(full.substr(0, i).c_str(), 0755);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + full);
    return full;
  }

 private:
  std::string path_;
};

/// Sets (or, with nullopt, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, std::optional<std::string> value) : key_(key) {
    if (const char* old = std::getenv(key)) old_ = old;
    if (value)
      ::setenv(key, value->c_str(), 1);
    else
      ::unsetenv(key);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_)
      ::setenv(key_, old_->c_str(), 1);
    else
      ::unsetenv(key_);
  }

 private:
  const char* key_;
  std::optional<std::string> old_;
};

/// Reads a whole file (for the saved captures).
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qorva::testing
