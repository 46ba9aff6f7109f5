#pragma once
// Runs a piece of a test in a forked child, so that its confinement stays
// there; the child reports through a pipe.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd.h"

namespace qorva::confine {

// What a forked child wrote to its pipe, and how it ended.
struct ChildRun {
  bool forked = false;
  std::string output;
  int status = 0;
};

// Runs `child` in a forked process, given the write end of a pipe; `child`
// ends that process itself. Reads the pipe to its end, then waits.
template <typename Child>
ChildRun runChild(Child child) {
  ChildRun run;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return run;
  Fd readEnd(p[0]), writeEnd(p[1]);
  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    readEnd.reset();
    child(writeEnd.get());
    _exit(1);
  }
  run.forked = true;
  writeEnd.reset();
  char buf[4096];
  for (ssize_t n; (n = read(readEnd.get(), buf, sizeof buf)) > 0;) {
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

}  // namespace qorva::confine
