#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace qorva {
namespace {

using namespace std::string_literals;

TEST(ReadFile, EveryByteOfTheFile) {
  testing::TempDir dir;
  std::string big;
  for (int i = 0; big.size() < 100'000; ++i) big += std::to_string(i) + '\n';
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"short, inside the string object", "abc"},
      {"binary, with NUL and CR", "\0\r\n\xff-key-\0"s},
      {"one read's size exactly", std::string(4096, 'k')},
      {"many reads' size", big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> got = readFile(dir.write("f", c.content));
    ASSERT_TRUE(got.ok()) << got.failure.message;
    EXPECT_EQ(got.value, c.content);
  }
}

// A proc file says size 0 and has text.
TEST(ReadFile, AFileWithoutASize) {
  const Result<std::string> got = readFile("/proc/self/status");
  ASSERT_TRUE(got.ok()) << got.failure.message;
  EXPECT_NE(got.value.find("\nPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos)
      << got.value;
}

TEST(ReadFile, FailsOnlyWhenItCannotOpen) {
  testing::TempDir dir;
  const Result<std::string> missing = readFile(dir / "missing");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.failure.errnum, ENOENT);
  EXPECT_EQ(missing.failure.message, "open " + (dir / "missing") + ": No such file or directory");
  EXPECT_EQ(missing.value, "");
  // A directory opens; its read fails, which ends the text.
  const Result<std::string> directory = readFile(dir.path());
  EXPECT_TRUE(directory.ok()) << directory.failure.message;
  EXPECT_EQ(directory.value, "");
  if (::geteuid() != 0) {  // root reads it anyway
    const std::string closed = dir.write("closed", "secret");
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    EXPECT_EQ(readFile(closed).failure.errnum, EACCES);
  }
}

}  // namespace
}  // namespace qorva
