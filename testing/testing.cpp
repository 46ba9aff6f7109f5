#include "testing/testing.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "base/file.h"

namespace qorva::testing {

bool inCI() {
  const char* v = std::getenv("CI");
  return v != nullptr && (std::string_view(v) == "true" || std::string_view(v) == "1");
}

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qorva-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::write(std::string_view rel, std::string_view content) const {
  const std::string full = *this / rel;
  for (std::size_t i = path_.size() + 1; (i = full.find('/', i)) != std::string::npos; ++i)
    ::mkdir(full.substr(0, i).c_str(), 0755);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + full);
  return full;
}

ScopedEnv::ScopedEnv(const char* key, std::optional<std::string> value) : key_(key) {
  if (const char* old = std::getenv(key)) old_ = old;
  if (value)
    ::setenv(key, value->c_str(), 1);
  else
    ::unsetenv(key);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(key_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(key_.c_str());
}

std::string slurp(const std::string& path) {
  Result<std::string> text = readFile(path);
  if (!text.ok()) throw std::runtime_error("cannot read " + path);
  return std::move(text.value);
}

}  // namespace qorva::testing
