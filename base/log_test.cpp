#include "base/log.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace qorva {
namespace {

TEST(LogLine, OneLineWithTheProgramsName) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  logLine("prog", "store: failed (retrying)");
  logLine("prog", "");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(out, "prog: store: failed (retrying)\nprog: \n");
}

}  // namespace
}  // namespace qorva
