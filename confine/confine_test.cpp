/*
 * Tests confinement in two ways: tables that compare pure functions with expected values, and
 * forked children that confine themselves and then try things. Confinement cannot be undone, so it
 * happens only inside a child, while sockets, directories and the deny list are prepared or read
 * in the parent. The main child records its attempts in a ChildReport and writes the raw bytes to
 * the pipe from runChild; the parent copies them back and judges them. Refusals are judged only
 * where both Landlock and seccomp took effect. Builds with AddressSanitizer add a check that leak
 * detection still works.
 */
#include "confine/confine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "confine/child_run.h"
#include "testing/testing.h"

namespace qorva::confine {
namespace {

// Only the exact strings "0", "require" and "check" select another mode. Everything else,
// including unset, empty, a stray space or other case, means BestEffort, so a misspelt value such
// as "00" cannot switch the confinement off.
TEST(Confine, ModeFromTheVariable) {
  struct Case {
    const char* value;
    Mode mode;
  } cases[] = {{nullptr, Mode::BestEffort},   {"", Mode::BestEffort},
               {"1", Mode::BestEffort},       {"0", Mode::Off},
               {"00", Mode::BestEffort},      {" 0", Mode::BestEffort},
               {"require", Mode::Require},    {"check", Mode::Check},
               {"REQUIRE", Mode::BestEffort}, {"require ", Mode::BestEffort}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(modeFrom(c.value), c.mode);
  }
}

// The kernel's Landlock bit positions as plain numbers, so the expected values depend neither on
// the installed kernel headers nor on the constants of the code under test.
constexpr std::uint64_t kReadFile = 1ULL << 2, kReadDir = 1ULL << 3, kExecute = 1ULL << 0,
                        kWriteFile = 1ULL << 1, kRefer = 1ULL << 13, kTruncate = 1ULL << 14,
                        kIoctlDev = 1ULL << 15;
constexpr std::uint64_t kMakeChar = 1ULL << 6, kMakeBlock = 1ULL << 11, kMakeSym = 1ULL << 12;
// Bits 0 to 12, the thirteen file rights of ABI 1: (1 << 13) - 1 = 0x1fff. kRefer, bit 13, is the
// first right beyond them.
constexpr std::uint64_t kAbi1Fs = (1ULL << 13) - 1;

// attrSize grows by one 64-bit field at a time: 8 bytes for file rights, 16 with network rights
// from ABI 4, 24 with scopes from ABI 6. ABI -1 and 0 stand for no Landlock and give size 0. An
// ABI newer than the known ones must give the rights of the newest known one, not unknown bits.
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
    // A program that never connects out, or only to some ports: TCP connect
    // (bit 1) handled too. One that reaches no abstract socket: scoped (bit 0).
    Policy none;
    none.connectsOut = false;
    Policy somePorts;
    somePorts.connectPorts = {5432};
    Policy noAbstract;
    noAbstract.abstractSockets = false;
    // 3 is bind (bit 0) plus connect (bit 1). A list of ports needs connect handled just as a full
    // ban does, since Landlock restricts only handled rights: ABI 5 gives 3 for both policies, ABI
    // 3 gives 0.
    EXPECT_EQ(landlockRightsFor(c.abi, none).handledNet, c.abi >= 4 ? 3u : 0u);
    EXPECT_EQ(landlockRightsFor(c.abi, somePorts).handledNet, c.abi >= 4 ? 3u : 0u);
    // Bit 0 for abstract sockets joins bit 1 for signals, so ABI 6 gives 1 | 2 = 3.
    EXPECT_EQ(landlockRightsFor(c.abi, noAbstract).scoped, c.abi >= 6 ? 3u : 0u);
    // Without Landlock nothing is handled, and the checks below for nonzero rights could not hold.
    if (c.abi > 0) {
      // Reading only, and only rights the ruleset handles.
      EXPECT_EQ(r.allowedReadOnly, kReadFile | kReadDir);
      // The kernel refuses a rule that grants a right its ruleset does not handle, so the allowed
      // rights must be a subset of the handled ones.
      EXPECT_EQ(r.allowedReadOnly & ~r.handledFs, 0u);
      // A right that is not handled stays unrestricted. Executing and writing must therefore be
      // handled, although no read-only rule grants them.
      EXPECT_NE(r.handledFs & kExecute, 0u);
      EXPECT_NE(r.handledFs & kWriteFile, 0u);
      // A read-write tree: writing, yet never executing, devices or links.
      EXPECT_EQ(r.allowedReadWrite & ~r.handledFs, 0u);
      EXPECT_NE(r.allowedReadWrite & kWriteFile, 0u);
      EXPECT_EQ(r.allowedReadWrite & (kExecute | kMakeChar | kMakeBlock | kMakeSym), 0u);
      EXPECT_EQ(r.allowedReadWrite & kIoctlDev, 0u);
    }
  }
}

// Each case starts from an outcome with everything in force and changes one aspect, so exactly the
// named layer may turn to not in force and the other four must stay as they were.
TEST(Confine, LayersSayWhatIsInForce) {
  ConfineOutcome all;
  all.noNewPrivs = all.capabilitiesZero = all.boundingSetEmpty = true;
  all.startedAsRoot = all.switchedAccount = true;
  all.uid = 65534;
  all.accountName = "nobody";
  all.landlockABI = all.landlockAskedABI = 6;
  all.landlockApplied = all.seccompApplied = true;
  struct Case {
    const char* name;
    void (*change)(ConfineOutcome&);
    const char* layer;  // the one layer not in force (null: none)
    const char* state;  // its state, or the uid layer's
  } cases[] = {
      {"all", [](ConfineOutcome&) {}, nullptr, "in force (started as root, now nobody, uid 65534)"},
      {"not root",
       [](ConfineOutcome& o) {
         o.startedAsRoot = o.switchedAccount = false;
         o.uid = 998;
       },
       nullptr, "in force (not started as root: uid 998)"},
      {"still root", [](ConfineOutcome& o) { o.switchedAccount = false; }, "uid",
       "NOT in force (still root: the switch to nobody failed)"},
      {"no Landlock",
       [](ConfineOutcome& o) {
         o.landlockABI = o.landlockAskedABI = 0;
         o.landlockApplied = false;
       },
       "landlock", "NOT in force (the kernel offers no Landlock)"},
      {"capabilities", [](ConfineOutcome& o) { o.capabilitiesZero = false; }, "capabilities",
       "NOT in force (capabilities still held)"},
      {"seccomp", [](ConfineOutcome& o) { o.seccompApplied = false; }, "seccomp",
       "NOT in force (a filter was refused)"},
      {"no new privileges", [](ConfineOutcome& o) { o.noNewPrivs = false; }, "no-new-privs",
       "NOT in force"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from leaking into the next.
    ConfineOutcome o = all;
    c.change(o);
    const std::vector<Layer> got = layers(o);
    // Asserted, because the loop below indexes names[] with the same positions.
    ASSERT_EQ(got.size(), 5u);
    const char* names[] = {"no-new-privs", "uid", "capabilities", "landlock", "seccomp"};
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_STREQ(got[i].name, names[i]);
      const bool missing = c.layer != nullptr && std::string(c.layer) == names[i];
      EXPECT_EQ(got[i].inForce, !missing);
      // The text is compared for the missing layer, or for the uid layer (index 1) when none is
      // missing. That second case covers both wordings of success: switched from root, and never
      // root.
      if (missing || (c.layer == nullptr && i == 1)) {
        EXPECT_EQ(got[i].state, c.state);
      }
    }
  }
}

// A misspelt name would be skipped in silence at run time, like a call the
// architecture lacks.
TEST(Confine, EveryDeniedCallIsASystemCallOfSomeArchitecture) {
  // insert().second is false when the name is already in the set, which exposes a duplicate entry.
  std::set<std::string> seen;
  for (const DeniedCall& d : deniedSystemCalls()) {
    SCOPED_TRACE(d.name);
    EXPECT_TRUE(seen.insert(d.name).second) << "listed twice";
    bool known = false;
    for (const std::uint32_t arch :
         {std::uint32_t{SCMP_ARCH_X86_64}, std::uint32_t{SCMP_ARCH_X86},
          std::uint32_t{SCMP_ARCH_AARCH64}, std::uint32_t{SCMP_ARCH_ARM}}) {
      // libseccomp returns a negative number for an unknown name and for a call the architecture
      // lacks. One real number among the four architectures is enough, because some calls exist
      // only on some of them.
      if (seccomp_syscall_resolve_name_arch(arch, d.name) >= 0) known = true;
    }
    EXPECT_TRUE(known);
    EXPECT_NE(std::string(d.reason), "");
  }
}

// What a confined child can and cannot do, one bit per check; the parent
// reads the outcome and the bits through a pipe.
struct ChildReport {
  // The struct crosses the pipe as raw bytes, so it must stay trivially copyable: no strings or
  // pointers to owned memory. Every flag starts false, so a check that did not succeed reads as
  // failed. Most of the Refused flags also require the exact errno, which keeps an unrelated
  // failure from passing as a refusal.
  bool noNewPrivs = false;
  bool landlockApplied = false;
  bool seccompApplied = false;
  // Carried only to explain a skipped test in its message.
  int landlockABI = 0;
  bool startsAThread = false;
  bool writesInTheReadWriteTree = false;
  bool chmodRefused = false;
  bool bindRefused = false;
  bool listenRefused = false;
  bool listenOnTheHeldSocket = false;
  bool foreignFamilyRefused = false;
  bool foreignFamilyWithHighBitsRefused = false;
  bool mptcpRefused = false;
  bool cloneWithNamespacesRefused = false;
  bool clone3NotThere = false;
  bool ownLimitsAndPriority = false;
  bool parentLimitsRefused = false;
  bool usersPriorityRefused = false;
  bool tiocstiRefused = false;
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
  // Empty when listenOn() failed; the caller has to check it.
  Fd fd;
  sockaddr_un addr{};
  // The exact length given to bind(). A connect must use the same one, since in an abstract name
  // every byte up to the length counts.
  socklen_t len = 0;
};

// An abstract name starts with a zero byte and has no terminator; a path starts at once and counts
// its terminator. With the two-byte family in front, a name of 6 characters gives 2 + 1 + 6 = 9
// for an abstract socket and 2 + 6 + 1 = 9 for a path.
Listener listenOn(const std::string& path, bool abstract) {
  Listener l;
  l.addr.sun_family = AF_UNIX;
  const std::size_t at = abstract ? 1 : 0;
  if (at + path.size() + 1 > sizeof l.addr.sun_path) return l;  // too long: no socket
  std::memcpy(l.addr.sun_path + at, path.data(), path.size());
  l.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() +
                                 (abstract ? 0 : 1));
  l.fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A failed socket() needs no check of its own: bind() then fails on the invalid descriptor and
  // ends here too.
  if (bind(l.fd.get(), reinterpret_cast<const sockaddr*>(&l.addr), l.len) != 0 ||
      listen(l.fd.get(), 4) != 0) {
    l.fd.reset();
  }
  return l;
}

void* nothing(void*) { return nullptr; }

// Runs in the forked child, and the order matters. The held socket must be bound before
// confineProcess(), as binding is refused afterwards, and execve() comes last because a success
// would replace the process. Each check reads errno directly after the call it judges, before
// another call can change it.
ChildReport confinedChild(const std::string& dir, const Listener& path, const Listener& abstract) {
  ChildReport r;
  // A bound socket the program holds before it confines itself.
  Fd held(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so the kernel picks a free one and no other program can be in the way.
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)bind(held.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback);
  Policy policy;
  // Only this subtree may be written. The files "existing" and "new", tried further down, lie
  // beside it and must be refused.
  policy.readWrite = {dir + "/rw"};
  policy.listeningSocket = held.get();
  const ConfineOutcome outcome = confineProcess(policy);
  r.noNewPrivs = outcome.noNewPrivs;
  r.landlockApplied = outcome.landlockApplied;
  r.seccompApplied = outcome.seccompApplied;
  r.landlockABI = outcome.landlockABI;
  // Threads (libcurl's resolver): glibc falls back from clone3 to clone.
  pthread_t thread;
  r.startsAThread =
      pthread_create(&thread, nullptr, nothing, nullptr) == 0 && pthread_join(thread, nullptr) == 0;
  {
    // Creating, writing, truncating, renaming and removing depend on different rights, so the
    // chain exercises each of them. The rename stays within one directory, and the tree is left
    // empty.
    Fd f(open((dir + "/rw/db").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    r.writesInTheReadWriteTree = f.get() >= 0 && write(f.get(), "x", 1) == 1 &&
                                 ftruncate(f.get(), 0) == 0 &&
                                 rename((dir + "/rw/db").c_str(), (dir + "/rw/db2").c_str()) == 0 &&
                                 unlink((dir + "/rw/db2").c_str()) == 0;
  }
  // Refused even inside the read-write tree: Landlock's rights do not cover mode changes, so this
  // comes from the filter.
  r.chmodRefused = chmod((dir + "/rw").c_str(), 0700) != 0 && errno == EPERM;
  {
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Port 0 on the loopback address needs no privilege, so without the filter this bind would
    // succeed.
    r.bindRefused =
        bind(s.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0 &&
        errno == EPERM;
  }
  {
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Linux gives an unbound TCP socket a free port when listen() is called. Refusing bind() alone
    // would therefore still let the program open a port.
    r.listenRefused = listen(s.get(), 1) != 0 && errno == EPERM;
  }
  r.listenOnTheHeldSocket = listen(held.get(), 1) == 0;
  // The kernel reads only the low 32 bits of the family; so must the filter.
  // (Unfiltered, AF_ALG gives a socket or EAFNOSUPPORT, never EPERM.)
  r.foreignFamilyRefused = socket(AF_ALG, SOCK_SEQPACKET, 0) < 0 && errno == EPERM;
  // Goes through syscall(), since the libc wrapper takes an int and would drop the high bits. The
  // argument is 4294967296 + 38, whose low 32 bits are AF_ALG again; a filter comparing all 64
  // bits would miss it.
  r.foreignFamilyWithHighBitsRefused =
      syscall(SYS_socket, (1L << 32) | AF_ALG, SOCK_SEQPACKET, 0) < 0 && errno == EPERM;
  // 262 is IPPROTO_MPTCP. Family and type look like plain TCP, so only the protocol argument gives
  // it away.
  r.mptcpRefused = socket(AF_INET, SOCK_STREAM, 262) < 0 && errno == EPERM;
  {
    // With no stack given, a raw clone behaves like fork. Should it succeed, the new process
    // leaves at once instead of running the remaining checks a second time, and the parent reaps
    // it. On refusal waitpid() is not called, so errno is still that of clone.
    const long pid = syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNET | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) _exit(0);
    if (pid > 0) waitpid(static_cast<pid_t>(pid), nullptr, 0);
    r.cloneWithNamespacesRefused = pid < 0 && errno == EPERM;
  }
  {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    // clone3 takes its flags from memory, which a seccomp filter cannot read, so it cannot be
    // judged by its flags. ENOSYS rather than EPERM is what makes glibc fall back to clone.
    const long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) _exit(0);
    if (pid > 0) waitpid(static_cast<pid_t>(pid), nullptr, 0);
    r.clone3NotThere = pid < 0 && errno == ENOSYS;
  }
  rlimit limit{};
  // The process names itself once as 0 and once by its pid; both must be accepted. The limit and
  // the priority are set to the values just read, so nothing changes.
  r.ownLimitsAndPriority = prlimit(0, RLIMIT_NOFILE, nullptr, &limit) == 0 &&
                           prlimit(getpid(), RLIMIT_NOFILE, &limit, nullptr) == 0 &&
                           setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0)) == 0;
  r.parentLimitsRefused = prlimit(getppid(), RLIMIT_NOFILE, nullptr, &limit) != 0 && errno == EPERM;
  // PRIO_USER with 0 means every process of the calling user, not just this one.
  r.usersPriorityRefused = setpriority(PRIO_USER, 0, 0) != 0 && errno == EPERM;
  // Unfiltered, a descriptor that is no terminal gives ENOTTY.
  const char c = 0;
  r.tiocstiRefused = ioctl(held.get(), TIOCSTI, &c) != 0 && errno == EPERM;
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
  // A numeric address and port run the resolver's code without needing a name server or a network.
  r.resolvesNames = getaddrinfo("127.0.0.1", "80", nullptr, &ai) == 0;
  if (ai != nullptr) freeaddrinfo(ai);
  // Name services reached over UNIX sockets (nscd, systemd-resolved, sssd);
  // abstract ones are left unscoped on purpose.
  r.reachesAPathSocket = connectsTo(path.addr, path.len);
  r.reachesAnAbstractSocket = connectsTo(abstract.addr, abstract.len);
  {
    Fd f(open((dir + "/existing").c_str(), O_WRONLY | O_CLOEXEC));
    // EACCES is Landlock's answer, while the filter's refusals above are EPERM, so the errno shows
    // which layer refused.
    r.writeRefused = f.get() < 0 && errno == EACCES;
  }
  {
    Fd f(open((dir + "/new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    r.createRefused = f.get() < 0 && errno == EACCES;
  }
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  char* const envp[] = {nullptr};
  execve("/bin/true", argv, envp);
  // Reached only when execve() failed. Had it succeeded, /bin/true would have exited with 0 and
  // written no report, and the parent's size check would fail.
  r.execRefused = errno == EPERM;
  return r;
}

// The parent sets up the directory and both listeners, since they must lie outside the child's
// domain, then forks and checks the report.
TEST(Confine, ConfinedProcessReadsLoadsResolvesAndConnectsButWritesNothing) {
  // Under qemu-user the filters would confine the emulator's own calls too.
  if (const char* emulator = std::getenv("QORVA_EMULATOR"); emulator != nullptr && *emulator) {
    GTEST_SKIP() << "runs under " << emulator << ": the confinement would apply to the emulator";
  }
  const testing::TempDir dir;
  dir.write("existing", "");
  ASSERT_EQ(mkdir((dir / "rw").c_str(), 0755), 0);
  // RTLD_NOLOAD returns a handle only for a library already in memory. If this one were, the
  // child's dlopen() would not have to open or map it and would prove nothing.
  ASSERT_EQ(dlopen("libnss_compat.so.2", RTLD_NOW | RTLD_NOLOAD), nullptr) << "already loaded";
  const Listener pathSocket = listenOn(dir / "socket", false);
  const Listener abstractSocket = listenOn(dir / "abstract", true);
  ASSERT_TRUE(pathSocket.fd && abstractSocket.fd);
  const ChildRun run = runChild([&](int out) {
    const ChildReport r = confinedChild(dir.path(), pathSocket, abstractSocket);
    // _exit() keeps the child from running the test program's exit handlers; its status tells the
    // parent whether the whole report was written.
    _exit(writeAll(out, reinterpret_cast<const char*>(&r), sizeof r) ? 0 : 1);
  });
  ASSERT_TRUE(run.forked);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
  // Must come before the memcpy, which reads exactly that many bytes.
  ASSERT_EQ(run.output.size(), sizeof(ChildReport));
  ChildReport r;
  std::memcpy(&r, run.output.data(), sizeof r);

  // What must keep working is checked before the possible skip below, because it has to hold
  // however much of the confinement took effect.
  EXPECT_TRUE(r.readsFiles);
  EXPECT_TRUE(r.loadsALibraryNotLoadedBefore);
  EXPECT_TRUE(r.resolvesNames);
  EXPECT_TRUE(r.reachesAPathSocket);
  EXPECT_TRUE(r.reachesAnAbstractSocket);
  // Strict about a missing step only in the black-box test of the probe
  // (blackbox/test_confine.py), which knows when it runs under an emulator.
  EXPECT_TRUE(r.startsAThread);
  EXPECT_TRUE(r.ownLimitsAndPriority);
  EXPECT_TRUE(r.listenOnTheHeldSocket);
  // The refusals below mix both layers, so they are meaningful only when both are in force.
  if (!r.landlockApplied || !r.seccompApplied) {
    GTEST_SKIP() << "Landlock (ABI " << r.landlockABI << ") or seccomp refused here "
                 << "(kernel, container or emulator)";
  }
  EXPECT_TRUE(r.noNewPrivs);
  EXPECT_TRUE(r.writesInTheReadWriteTree);
  EXPECT_TRUE(r.chmodRefused);
  EXPECT_TRUE(r.bindRefused);
  EXPECT_TRUE(r.listenRefused);
  EXPECT_TRUE(r.foreignFamilyRefused);
  EXPECT_TRUE(r.foreignFamilyWithHighBitsRefused);
  EXPECT_TRUE(r.mptcpRefused);
  EXPECT_TRUE(r.cloneWithNamespacesRefused);
  EXPECT_TRUE(r.clone3NotThere);
  EXPECT_TRUE(r.parentLimitsRefused);
  EXPECT_TRUE(r.usersPriorityRefused);
  EXPECT_TRUE(r.tiocstiRefused);
  EXPECT_TRUE(r.writeRefused);
  EXPECT_TRUE(r.createRefused);
  EXPECT_TRUE(r.execRefused);
}

#if defined(__SANITIZE_ADDRESS__)
// Volatile, so the compiler can drop neither the allocation nor the overwriting of its only
// pointer.
void* volatile gLeaked;

// Kept out of line so the pointer is less likely to linger in the caller's frame, where the leak
// checker would find it and count the block as reachable.
__attribute__((noinline)) void leakOnce() {
  gLeaked = std::malloc(4096);
  gLeaked = nullptr;
}

// The leak check at exit stops the process's threads with ptrace; it must
// still work in a confined process.
TEST(Confine, LeakCheckWorksInAConfinedProcess) {
  // stderr is redirected before confining so that the sanitizer's report reaches the pipe. The
  // child ends with exit(), not _exit(), because the leak check runs as an exit handler.
  const ChildRun run = runChild([](int out) {
    dup2(out, STDERR_FILENO);
    (void)confineProcess(Policy{});
    leakOnce();
    std::exit(0);
  });
  ASSERT_TRUE(run.forked);
  const std::string& err = run.output;
  // Both conditions are needed: the leak is reported, and the checker did not itself stop with a
  // fatal error.
  EXPECT_NE(err.find("detected memory leaks"), std::string::npos) << err;
  EXPECT_EQ(err.find("fatal error"), std::string::npos) << err;
}
#endif

}  // namespace
}  // namespace qorva::confine
