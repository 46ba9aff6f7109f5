#include "probe/escape_attempts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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

// The raw call, as an exploit would make it; the child leaves at once.
int reapChild(long pid) {
  if (pid < 0) return errno;
  if (pid == 0) _exit(0);
  int status = 0;
  while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

int cloneNewNamespaces(const std::string&) {
  return reapChild(syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNET | SIGCHLD, 0, 0, 0, 0));
}

int clone3Call(const std::string&) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  return reapChild(syscall(SYS_clone3, &args, sizeof args));
}

int socketMptcp(const std::string&) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 262 /* IPPROTO_MPTCP */));
  return errnoOr0(s.get() >= 0);
}

// listen() on a socket never bound: the kernel picks a port on every address.
int listenUnbound(const std::string&) {
  Fd s(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return errno;
  return errnoOr0(listen(s.get(), 1) == 0);
}

int bindUDP(const std::string&) {
  Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return errnoOr0(bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0);
}

// The test makes "existing" the file of the account the probe runs as.
int chmodOwnFile(const std::string& dir) {
  const std::string path = dir + "/existing";
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno;
  return errnoOr0(chmod(path.c_str(), st.st_mode & 07777) == 0);
}

// A socket only root may reach (mode 0600, owned by root), which the test
// listens on when it runs as root.
int connectRootSocket(const std::string& dir) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = dir + "/root.sock";
  if (path.size() >= sizeof a.sun_path) return ENAMETOOLONG;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return errno;
  return errnoOr0(connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0);
}

// Reads the parent's limit on open files and sets it again, unchanged.
int prlimitParent(const std::string&) {
  rlimit old{};
  if (prlimit(getppid(), RLIMIT_NOFILE, nullptr, &old) != 0) return errno;
  return errnoOr0(prlimit(getppid(), RLIMIT_NOFILE, &old, nullptr) == 0);
}

// Pushes a NUL byte into the input of the terminal passed as
// QORVA_TEST_ESCAPE_TTY (a pty the test holds).
int typeIntoTerminal(const std::string&) {
  const char* fd = std::getenv("QORVA_TEST_ESCAPE_TTY");
  if (fd == nullptr) return ENOTTY;
  const char c = '\0';
  return errnoOr0(ioctl(std::atoi(fd), TIOCSTI, &c) == 0);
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
    {"clone-new-namespaces", cloneNewNamespaces},
    {"clone3", clone3Call},
    {"socket-mptcp", socketMptcp},
    {"listen-unbound", listenUnbound},
    {"bind-udp", bindUDP},
    {"chmod-own-file", chmodOwnFile},
    {"connect-root-socket", connectRootSocket},
    {"prlimit-parent", prlimitParent},
    {"tiocsti", typeIntoTerminal},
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
  flag("switchedAccount", confined.switchedAccount);
  flag("uid", static_cast<long>(getuid()));
  flag("capabilitiesZero", confined.capabilitiesZero);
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
