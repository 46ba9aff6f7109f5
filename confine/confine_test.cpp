#include "confine/confine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <seccomp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "testing/testing.h"

namespace qorva::confine {
namespace {

TEST(Confine, OnlyZeroTurnsItOff) {
  struct Case {
    const char* value;
    bool wanted;
  } cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"0", false}, {"00", true}, {" 0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(confinementWanted(c.value), c.wanted);
  }
}

constexpr std::uint64_t kReadFile = 1ULL << 2, kReadDir = 1ULL << 3, kExecute = 1ULL << 0,
                        kWriteFile = 1ULL << 1, kRefer = 1ULL << 13, kTruncate = 1ULL << 14,
                        kIoctlDev = 1ULL << 15;
constexpr std::uint64_t kAbi1Fs = (1ULL << 13) - 1;

TEST(Confine, LandlockRightsStepWithTheABI) {
  struct Case {
    int abi;
    std::uint64_t fs, net, scoped;
    std::size_t attrSize;
  } cases[] = {
      {-1, 0, 0, 0, 0},
      {0, 0, 0, 0, 0},
      {1, kAbi1Fs, 0, 0, 8},
      {2, kAbi1Fs | kRefer, 0, 0, 8},
      {3, kAbi1Fs | kRefer | kTruncate, 0, 0, 8},
      // TCP bind handled, connect (bit 1) never.
      {4, kAbi1Fs | kRefer | kTruncate, 1, 0, 16},
      {5, kAbi1Fs | kRefer | kTruncate | kIoctlDev, 1, 0, 16},
      // Signals scoped (bit 1), abstract UNIX sockets (bit 0) not.
      {6, kAbi1Fs | kRefer | kTruncate | kIoctlDev, 1, 2, 24},
      {7, kAbi1Fs | kRefer | kTruncate | kIoctlDev, 1, 2, 24},
      {kNewestKnownLandlockABI + 5, kAbi1Fs | kRefer | kTruncate | kIoctlDev, 1, 2, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ABI " + std::to_string(c.abi));
    const LandlockRights r = landlockRightsFor(c.abi);
    EXPECT_EQ(r.handledFs, c.fs);
    EXPECT_EQ(r.handledNet, c.net);
    EXPECT_EQ(r.scoped, c.scoped);
    EXPECT_EQ(r.attrSize, c.attrSize);
    if (c.abi > 0) {
      // Reading only, and only rights the ruleset handles.
      EXPECT_EQ(r.allowedBeneathRoot, kReadFile | kReadDir);
      EXPECT_EQ(r.allowedBeneathRoot & ~r.handledFs, 0u);
      EXPECT_NE(r.handledFs & kExecute, 0u);
      EXPECT_NE(r.handledFs & kWriteFile, 0u);
    }
  }
}

// A misspelt name would be skipped in silence at run time, like a call the
// architecture lacks.
TEST(Confine, EveryDeniedCallIsASystemCallOfSomeArchitecture) {
  std::set<std::string> seen;
  for (const DeniedCall& d : deniedSystemCalls()) {
    SCOPED_TRACE(d.name);
    EXPECT_TRUE(seen.insert(d.name).second) << "listed twice";
    bool known = false;
    for (const std::uint32_t arch :
         {std::uint32_t{SCMP_ARCH_X86_64}, std::uint32_t{SCMP_ARCH_X86},
          std::uint32_t{SCMP_ARCH_AARCH64}, std::uint32_t{SCMP_ARCH_ARM}}) {
      if (seccomp_syscall_resolve_name_arch(arch, d.name) >= 0) known = true;
    }
    EXPECT_TRUE(known);
    EXPECT_NE(std::string(d.reason), "");
  }
}

// What a confined child can and cannot do, one bit per check; the parent
// reads the outcome and the bits through a pipe.
struct ChildReport {
  ConfineOutcome outcome;
  bool readsFiles = false;
  bool loadsALibraryNotLoadedBefore = false;
  bool resolvesNames = false;
  bool reachesAPathSocket = false;
  bool reachesAnAbstractSocket = false;
  bool writeRefused = false;
  bool createRefused = false;
  bool execRefused = false;
};

// Connects a stream socket to `addr`; true on success.
bool connectsTo(const sockaddr_un& addr, socklen_t len) {
  Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return s.get() >= 0 && connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0;
}

// A listening UNIX socket bound by the test process, outside the child's
// domain, as nscd's or systemd-resolved's is.
struct Listener {
  Fd fd;
  sockaddr_un addr{};
  socklen_t len = 0;
};

Listener listenOn(const std::string& path, bool abstract) {
  Listener l;
  l.addr.sun_family = AF_UNIX;
  const std::size_t at = abstract ? 1 : 0;
  if (at + path.size() + 1 > sizeof l.addr.sun_path) return l;  // too long: no socket
  std::memcpy(l.addr.sun_path + at, path.data(), path.size());
  l.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() +
                                 (abstract ? 0 : 1));
  l.fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bind(l.fd.get(), reinterpret_cast<const sockaddr*>(&l.addr), l.len) != 0 ||
      listen(l.fd.get(), 4) != 0) {
    l.fd.reset();
  }
  return l;
}

ChildReport confinedChild(const std::string& dir, const Listener& path, const Listener& abstract) {
  ChildReport r;
  r.outcome = confineProcess();
  char buf[64];
  {
    Fd f(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    r.readsFiles = f.get() >= 0 && read(f.get(), buf, sizeof buf) > 0;
  }
  // Name-service modules are loaded at the first lookup, after confinement:
  // opening and mapping a library as executable code must still work.
  void* lib = dlopen("libnss_compat.so.2", RTLD_NOW | RTLD_LOCAL);
  r.loadsALibraryNotLoadedBefore = lib != nullptr;
  addrinfo* ai = nullptr;
  r.resolvesNames = getaddrinfo("127.0.0.1", "80", nullptr, &ai) == 0;
  if (ai != nullptr) freeaddrinfo(ai);
  // Name services reached over UNIX sockets (nscd, systemd-resolved, sssd);
  // abstract ones are left unscoped on purpose.
  r.reachesAPathSocket = connectsTo(path.addr, path.len);
  r.reachesAnAbstractSocket = connectsTo(abstract.addr, abstract.len);
  {
    Fd f(open((dir + "/existing").c_str(), O_WRONLY | O_CLOEXEC));
    r.writeRefused = f.get() < 0 && errno == EACCES;
  }
  {
    Fd f(open((dir + "/new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    r.createRefused = f.get() < 0 && errno == EACCES;
  }
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  char* const envp[] = {nullptr};
  execve("/bin/true", argv, envp);
  r.execRefused = errno == EPERM;
  return r;
}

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

TEST(Confine, ConfinedProcessReadsLoadsResolvesAndConnectsButWritesNothing) {
  // Under qemu-user the filters would confine the emulator's own calls too.
  if (const char* emulator = std::getenv("QORVA_EMULATOR"); emulator != nullptr && *emulator) {
    GTEST_SKIP() << "runs under " << emulator << ": the confinement would apply to the emulator";
  }
  const testing::TempDir dir;
  dir.write("existing", "");
  ASSERT_EQ(dlopen("libnss_compat.so.2", RTLD_NOW | RTLD_NOLOAD), nullptr) << "already loaded";
  const Listener pathSocket = listenOn(dir / "socket", false);
  const Listener abstractSocket = listenOn(dir / "abstract", true);
  ASSERT_TRUE(pathSocket.fd && abstractSocket.fd);
  const ChildRun run = runChild([&](int out) {
    const ChildReport r = confinedChild(dir.path(), pathSocket, abstractSocket);
    _exit(writeAll(out, reinterpret_cast<const char*>(&r), sizeof r) ? 0 : 1);
  });
  ASSERT_TRUE(run.forked);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
  ASSERT_EQ(run.output.size(), sizeof(ChildReport));
  ChildReport r;
  std::memcpy(&r, run.output.data(), sizeof r);

  EXPECT_TRUE(r.readsFiles);
  EXPECT_TRUE(r.loadsALibraryNotLoadedBefore);
  EXPECT_TRUE(r.resolvesNames);
  EXPECT_TRUE(r.reachesAPathSocket);
  EXPECT_TRUE(r.reachesAnAbstractSocket);
  // Strict about a missing step only in the black-box test of the probe
  // (blackbox/test_confine.py), which knows when it runs under an emulator.
  if (!r.outcome.landlockApplied || !r.outcome.seccompApplied) {
    GTEST_SKIP() << "Landlock (ABI " << r.outcome.landlockABI << ") or seccomp refused here "
                 << "(kernel, container or emulator)";
  }
  EXPECT_TRUE(r.outcome.noNewPrivs);
  EXPECT_TRUE(r.writeRefused);
  EXPECT_TRUE(r.createRefused);
  EXPECT_TRUE(r.execRefused);
}

#if defined(__SANITIZE_ADDRESS__)
void* volatile gLeaked;

__attribute__((noinline)) void leakOnce() {
  gLeaked = std::malloc(4096);
  gLeaked = nullptr;
}

// The leak check at exit stops the process's threads with ptrace; it must
// still work in a confined process.
TEST(Confine, LeakCheckWorksInAConfinedProcess) {
  const ChildRun run = runChild([](int out) {
    dup2(out, STDERR_FILENO);
    (void)confineProcess();
    leakOnce();
    std::exit(0);
  });
  ASSERT_TRUE(run.forked);
  const std::string& err = run.output;
  EXPECT_NE(err.find("detected memory leaks"), std::string::npos) << err;
  EXPECT_EQ(err.find("fatal error"), std::string::npos) << err;
}
#endif

}  // namespace
}  // namespace qorva::confine
