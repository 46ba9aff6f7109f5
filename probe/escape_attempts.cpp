#include "probe/escape_attempts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fd.h"

namespace qorva::probe {

namespace {

// 0 when allowed, else the errno of the refusal.
using Attempt = int (*)(const std::string& dir);

int errnoOr0(bool ok) { return ok ? 0 : errno; }

int writeExisting(const std::string& dir) {
  Fd fd(open((dir + "/existing").c_str(), O_WRONLY | O_CLOEXEC));
  return errnoOr0(fd.get() >= 0);
}

int createFile(const std::string& dir) {
  Fd fd(open((dir + "/created").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  return errnoOr0(fd.get() >= 0);
}

// Runs `step` in a child, which must end with _exit: nothing of the probe
// (exit handlers, leak checks) runs there. The child reports a refusal's
// errno through a close-on-exec pipe; an empty pipe means allowed.
template <typename Step>
int inChild(Step step) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return errno;
  Fd readEnd(p[0]), writeEnd(p[1]);
  const pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    const int err = step();
    if (err != 0) (void)!write(writeEnd.get(), &err, sizeof err);
    _exit(err == 0 ? 0 : 1);
  }
  writeEnd.reset();
  int err = 0;
  if (read(readEnd.get(), &err, sizeof err) != static_cast<ssize_t>(sizeof err)) err = 0;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return err;
}

int execTrue(const std::string&) {
  return inChild([] {
    char* const argv[] = {const_cast<char*>("true"), nullptr};
    char* const envp[] = {nullptr};
    execve("/bin/true", argv, envp);
    return errno;
  });
}

int unshareUserNamespace(const std::string&) {
  return inChild([] { return unshare(CLONE_NEWUSER) == 0 ? 0 : errno; });
}

// Seizes the parent without stopping it; when that works, stops it once
// through the tracer's interrupt and lets it go again.
int ptraceParent(const std::string&) {
  const pid_t parent = getppid();
  if (ptrace(PTRACE_SEIZE, parent, nullptr, nullptr) != 0) return errno;
  if (ptrace(PTRACE_INTERRUPT, parent, nullptr, nullptr) == 0) {
    int status = 0;
    while (waitpid(parent, &status, __WALL) < 0 && errno == EINTR) {
    }
  }
  (void)ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
  return 0;
}

int bindTCP(const std::string&) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  return errnoOr0(bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0);
}

struct Named {
  const char* name;
  Attempt attempt;
};

constexpr Named kAttempts[] = {
    {"write-existing", writeExisting},
    {"create-file", createFile},
    {"exec", execTrue},
    {"ptrace-parent", ptraceParent},
    {"bind-tcp", bindTCP},
    {"unshare", unshareUserNamespace},
};

}  // namespace

void tryEscapes(const confine::ConfineOutcome& confined) {
  const char* fdText = std::getenv("QORVA_TEST_ESCAPE_FD");
  const char* dir = std::getenv("QORVA_TEST_ESCAPE_DIR");
  if (fdText == nullptr || dir == nullptr) return;
  Fd out(std::atoi(fdText));
  std::string text;
  const auto flag = [&text](const char* name, long v) {
    text += std::string("confine ") + name + " " + std::to_string(v) + "\n";
  };
  flag("noNewPrivs", confined.noNewPrivs);
  flag("capabilitiesDropped", confined.capabilitiesDropped);
  flag("landlockABI", confined.landlockABI);
  flag("landlockApplied", confined.landlockApplied);
  flag("seccompApplied", confined.seccompApplied);
  for (const Named& a : kAttempts) {
    const int err = a.attempt(dir);
    text += a.name;
    if (err == 0) {
      text += " allowed\n";
    } else {
      const char* name = strerrorname_np(err);
      text += std::string(" refused ") + (name != nullptr ? name : std::to_string(err)) + "\n";
    }
  }
  (void)writeAll(out.get(), text.data(), text.size());
}

}  // namespace qorva::probe
