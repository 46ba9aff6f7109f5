#include "confine/confine.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "base/fd.h"

namespace qorva::confine {

namespace {

// Landlock's interface, defined here so that a build against older kernel
// headers still knows every ABI (the calls and values are fixed kernel ABI;
// the system call numbers are the same on every architecture).
constexpr long kSysLandlockCreateRuleset = 444;
constexpr long kSysLandlockAddRule = 445;
constexpr long kSysLandlockRestrictSelf = 446;
constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;

// File-system rights, with the ABI that introduced them.
constexpr std::uint64_t kFsReadFile = 1ULL << 2;  // 1
constexpr std::uint64_t kFsReadDir = 1ULL << 3;   // 1
// 1: execute, write, read file, read directory, remove directory and file,
// make character device, directory, regular file, socket, FIFO, block
// device and symbolic link (bits 0-12).
constexpr std::uint64_t kFsAbi1 = (1ULL << 13) - 1;
constexpr std::uint64_t kFsRefer = 1ULL << 13;     // 2: link or rename across directories
constexpr std::uint64_t kFsTruncate = 1ULL << 14;  // 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;  // 5: ioctl on device files
// Writing in a read-write tree: write and truncate files, remove and make
// directories and regular files, and rename within the tree. Never execute,
// make devices, sockets, FIFOs or links.
constexpr std::uint64_t kFsWriteFile = 1ULL << 1;
constexpr std::uint64_t kFsRemoveDir = 1ULL << 4;
constexpr std::uint64_t kFsRemoveFile = 1ULL << 5;
constexpr std::uint64_t kFsMakeDir = 1ULL << 7;
constexpr std::uint64_t kFsMakeReg = 1ULL << 8;
// Network rights (ABI 4). Binding is always handled, with no rule: the
// listening socket is bound before confinement. Connecting is handled unless
// the program connects to every port; a rule then allows each of its ports.
constexpr std::uint64_t kNetBindTCP = 1ULL << 0;
constexpr std::uint64_t kNetConnectTCP = 1ULL << 1;
// Scopes (ABI 6): signals always; abstract UNIX sockets unless the program
// reaches one (a name-service module or resolver of some set-up may listen
// on one).
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

struct RulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;
  std::uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
};

struct __attribute__((packed)) NetPortAttr {
  std::uint64_t allowedAccess;
  std::uint64_t port;
};

// Builds under AddressSanitizer check for leaks at exit, stopping the
// process's threads with ptrace from a helper task: they leave ptrace to
// Landlock, which keeps it inside the program's own domain.
#if defined(__SANITIZE_ADDRESS__)
#define QORVA_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QORVA_LEAK_CHECKED 1
#endif
#endif
#ifndef QORVA_LEAK_CHECKED
#define QORVA_LEAK_CHECKED 0
#endif

// The table: every call refused with EPERM. Names resolve through libseccomp
// for the running architecture; a name it does not have there is skipped.
constexpr DeniedCall kDenied[] = {
    // Running programs: a confined program never starts another one.
    {"execve", "runs another program"},
    {"execveat", "runs another program"},
// Other processes: reading or steering their memory and registers.
#if !QORVA_LEAK_CHECKED
    {"ptrace", "traces another process"},
#endif
    {"process_vm_readv", "reads another process's memory"},
    {"process_vm_writev", "writes another process's memory"},
    // Name spaces and mounts: changing what the file system or network looks like.
    {"mount", "mounts a file system"},
    {"umount", "unmounts (architectures with the old call)"},
    {"umount2", "unmounts"},
    {"pivot_root", "changes the root file system"},
    {"chroot", "changes the root directory"},
    {"unshare", "enters new name spaces"},
    {"setns", "joins other name spaces"},
    {"fsopen", "new mount interface: opens a file-system context"},
    {"fsconfig", "new mount interface: configures it"},
    {"fsmount", "new mount interface: makes a mount"},
    {"fspick", "new mount interface: reconfigures a mount"},
    {"move_mount", "new mount interface: attaches a mount"},
    {"open_tree", "new mount interface: clones a mount tree"},
    {"mount_setattr", "new mount interface: changes mount flags"},
    // Kernel code: modules and kexec.
    {"init_module", "loads a kernel module"},
    {"finit_module", "loads a kernel module from a file"},
    {"delete_module", "unloads a kernel module"},
    {"kexec_load", "loads a new kernel"},
    {"kexec_file_load", "loads a new kernel from a file"},
    // Large kernel interfaces the probe does not use, often used in exploits.
    {"bpf", "loads BPF programs and maps"},
    {"perf_event_open", "performance monitoring"},
    {"userfaultfd", "user-space page-fault handling"},
    {"io_uring_setup", "asynchronous I/O rings"},
    {"io_uring_enter", "asynchronous I/O rings"},
    {"io_uring_register", "asynchronous I/O rings"},
    // The kernel key store.
    {"keyctl", "manages kernel keys"},
    {"add_key", "adds a kernel key"},
    {"request_key", "requests a kernel key"},
    // Changes to the system.
    {"acct", "switches process accounting"},
    {"swapon", "adds swap"},
    {"swapoff", "removes swap"},
    {"reboot", "reboots or halts"},
    {"settimeofday", "sets the clock"},
    {"stime", "sets the clock (architectures with the old call)"},
    {"clock_settime", "sets a clock"},
    {"adjtimex", "adjusts the clock"},
    {"clock_adjtime", "adjusts a clock"},
    {"sethostname", "sets the host name"},
    {"setdomainname", "sets the domain name"},
    // Attributes of files: nothing is written after start-up but file
    // contents (a read-write tree), and root's files stay as they are.
    {"chmod", "changes a file's mode"},
    {"fchmod", "changes a file's mode"},
    {"fchmodat", "changes a file's mode"},
    {"chown", "changes a file's owner"},
    {"fchown", "changes a file's owner"},
    {"lchown", "changes a link's owner"},
    {"fchownat", "changes a file's owner"},
    {"setxattr", "sets an extended attribute"},
    {"lsetxattr", "sets an extended attribute"},
    {"fsetxattr", "sets an extended attribute"},
    {"removexattr", "removes an extended attribute"},
    {"lremovexattr", "removes an extended attribute"},
    {"fremovexattr", "removes an extended attribute"},
    {"utime", "sets a file's times (architectures with the old call)"},
    {"utimes", "sets a file's times"},
    {"futimesat", "sets a file's times"},
    {"utimensat", "sets a file's times"},
};
// Calls newer than the libseccomp of some supported systems, refused by
// number in the argument filter (numbers from 424 on are the same on every
// architecture this builds for).
constexpr std::uint32_t kSysFchmodat2 = 452;
constexpr std::uint32_t kSysSetxattrat = 463;
constexpr std::uint32_t kSysRemovexattrat = 466;

// New name spaces through clone(): user, network, mount, PID, IPC, UTS and
// cgroup. (A new time name space exists only through clone3 and unshare.)
constexpr std::uint32_t kCloneNewAny = CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID |
                                       CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP;
// The socket type without SOCK_NONBLOCK and SOCK_CLOEXEC.
constexpr std::uint32_t kSockTypeMask = 0xf;

struct SeccompRelease {
  void operator()(void* ctx) const { seccomp_release(static_cast<scmp_filter_ctx>(ctx)); }
};
struct CapFree {
  void operator()(void* caps) const { cap_free(caps); }
};
using Caps = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

// Does the process hold any capability (effective, permitted, inheritable
// or ambient)?
bool holdsCapabilities() {
  Caps now(cap_get_proc());
  Caps none(cap_init());
  if (!now || !none) return true;
  if (cap_compare(now.get(), none.get()) != 0) return true;
  for (cap_value_t c = 0; c < cap_max_bits(); ++c) {
    if (CAP_IS_SUPPORTED(c) && cap_get_ambient(c) > 0) return true;
  }
  return false;
}

bool boundingSetEmpty() {
  for (cap_value_t c = 0; c < cap_max_bits(); ++c) {
    if (CAP_IS_SUPPORTED(c) && cap_get_bound(c) > 0) return false;
  }
  return true;
}

// Empties the bounding and ambient sets, where the process may (the bounding
// set needs CAP_SETPCAP, so before the uid switch takes it away).
void dropBoundingAndAmbient() {
  for (cap_value_t c = 0; c < cap_max_bits(); ++c) {
    if (CAP_IS_SUPPORTED(c) && cap_get_bound(c) > 0) (void)cap_drop_bound(c);
  }
  (void)cap_reset_ambient();
}

bool isSystemAccount(const passwd& pw) {
  const std::string_view shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
  const bool noLogin = shell == "/usr/sbin/nologin" || shell == "/sbin/nologin" ||
                       shell == "/bin/false" || shell == "/usr/bin/false";
  return pw.pw_uid >= 1 && pw.pw_uid <= 999 && noLogin;
}

void chooseAccount(const std::string& name, ConfineOutcome& out) {
  const Account account = accountFor(name);
  out.uid = account.uid;
  out.gid = account.gid;
  out.accountName = account.name;
}

// Switches every uid and gid, and the supplementary groups, to the
// account's; true when all of them took and uid 0 cannot be had back.
bool switchAccount(uid_t uid, gid_t gid) {
  if (setgroups(1, &gid) != 0) return false;
  if (setresgid(gid, gid, gid) != 0) return false;
  if (setresuid(uid, uid, uid) != 0) return false;
  uid_t r = 0, e = 0, s = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  if (getresuid(&r, &e, &s) != 0 || getresgid(&rg, &eg, &sg) != 0) return false;
  if (r != uid || e != uid || s != uid || rg != gid || eg != gid || sg != gid) return false;
  return setuid(0) != 0;
}

int landlockABI() {
  const long v = syscall(kSysLandlockCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  return v > 0 ? static_cast<int>(v) : 0;
}

bool addBeneath(int ruleset, const std::string& path, std::uint64_t allowed) {
  Fd dir(open(path.c_str(), O_PATH | O_CLOEXEC));
  if (dir.get() < 0) return false;
  PathBeneathAttr beneath{allowed, dir.get()};
  return syscall(kSysLandlockAddRule, ruleset, kRulePathBeneath, &beneath, 0U) == 0;
}

bool applyLandlock(int abi, const Policy& policy) {
  const LandlockRights rights = landlockRightsFor(abi, policy);
  if (rights.attrSize == 0) return false;
  RulesetAttr attr{rights.handledFs, rights.handledNet, rights.scoped};
  Fd ruleset(static_cast<int>(syscall(kSysLandlockCreateRuleset, &attr, rights.attrSize, 0U)));
  if (ruleset.get() < 0) return false;
  for (const std::string& path : policy.readOnly) {
    if (!addBeneath(ruleset.get(), path, rights.allowedReadOnly)) return false;
  }
  for (const std::string& path : policy.readWrite) {
    if (!addBeneath(ruleset.get(), path, rights.allowedReadWrite)) return false;
  }
  if ((rights.handledNet & kNetConnectTCP) != 0 && policy.connectsOut) {
    for (const std::uint16_t port : policy.connectPorts) {
      NetPortAttr rule{kNetConnectTCP, port};
      if (syscall(kSysLandlockAddRule, ruleset.get(), kRuleNetPort, &rule, 0U) != 0) return false;
    }
  }
  return syscall(kSysLandlockRestrictSelf, ruleset.get(), 0U) == 0;
}

bool applyDenyList(int& unknownCalls) {
  // Native architecture only; a call made through another ABI of this
  // machine (x86's 32-bit int 0x80 or x32) fails with EPERM, so that no
  // other numbering slips past the list.
  std::unique_ptr<void, SeccompRelease> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return false;
  if (seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)) != 0) {
    return false;
  }
  // Every thread, should a library have started one.
  (void)seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_TSYNC, 1);
  for (const DeniedCall& d : kDenied) {
    const int nr = seccomp_syscall_resolve_name(d.name);
    // Negative: unknown to libseccomp, or a call this architecture lacks.
    if (nr < 0 || seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), nr, 0) != 0) {
      ++unknownCalls;
    }
  }
  return seccomp_load(ctx.get()) == 0;
}

// The argument checks, as a classic BPF program of their own: libseccomp
// compares all 64 bits of an argument, and cannot say "none of these
// values" in one rule, while the kernel reads an int argument from the low
// 32 bits alone, whatever a caller leaves in the high ones.
class Program {
 public:
  using Label = int;
  /// The next instruction, as a jump target.
  static constexpr Label kNext = -1;
  Label label() {
    labels_.push_back(-1);
    return static_cast<Label>(labels_.size() - 1);
  }
  void bind(Label l) { labels_[static_cast<std::size_t>(l)] = static_cast<int>(code_.size()); }
  void load(std::uint32_t offset) { add(BPF_LD | BPF_W | BPF_ABS, offset, kNext, kNext); }
  // The low 32 bits of argument `n` (both architectures are little-endian).
  void loadArgLow(unsigned n) { load(offsetof(seccomp_data, args) + 8 * n); }
  void jumpIfEqual(std::uint32_t k, Label yes, Label no = kNext) {
    add(BPF_JMP | BPF_JEQ | BPF_K, k, yes, no);
  }
  void jumpIfAnyBit(std::uint32_t k, Label yes, Label no = kNext) {
    add(BPF_JMP | BPF_JSET | BPF_K, k, yes, no);
  }
  void andWith(std::uint32_t k) { add(BPF_ALU | BPF_AND | BPF_K, k, kNext, kNext); }
  void ret(std::uint32_t action) { add(BPF_RET | BPF_K, action, kNext, kNext); }
  // The program with its jumps resolved; empty when a jump is out of reach.
  std::vector<sock_filter> finish() const {
    std::vector<sock_filter> out;
    for (std::size_t i = 0; i < code_.size(); ++i) {
      sock_filter f = code_[i].f;
      for (const auto& [label, field] : {std::pair{code_[i].jt, &f.jt}, {code_[i].jf, &f.jf}}) {
        if (label == kNext) continue;
        const int to = labels_[static_cast<std::size_t>(label)];
        const int offset = to - static_cast<int>(i) - 1;
        if (to < 0 || offset < 0 || offset > 255) return {};
        *field = static_cast<std::uint8_t>(offset);
      }
      out.push_back(f);
    }
    return out;
  }

 private:
  struct Insn {
    sock_filter f;
    Label jt, jf;
  };
  void add(std::uint16_t code, std::uint32_t k, Label jt, Label jf) {
    code_.push_back({sock_filter{code, 0, 0, k}, jt, jf});
  }
  std::vector<Insn> code_;
  std::vector<int> labels_;
};

#if defined(__x86_64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kNativeArch = 0;
#endif

constexpr std::uint32_t errnoAction(int e) {
  return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(e) & SECCOMP_RET_DATA);
}

std::vector<sock_filter> argumentFilter(const Policy& policy, pid_t self) {
  Program p;
  const Program::Label allow = p.label(), deny = p.label(), noSys = p.label();
  const Program::Label clone = p.label(), socket = p.label(), listen = p.label(), ioctl = p.label(),
                       pidFirst = p.label(), setpriority = p.label();
  p.load(offsetof(seccomp_data, arch));
  // Another architecture's calls: the list's filter refuses them all.
  p.jumpIfEqual(kNativeArch, Program::kNext, allow);
  p.load(offsetof(seccomp_data, nr));
  p.jumpIfEqual(SYS_clone, clone);
  // glibc then falls back to clone(), whose flags this filter can read
  // (clone3 passes them in memory).
  p.jumpIfEqual(SYS_clone3, noSys);
  p.jumpIfEqual(SYS_socket, socket);
  p.jumpIfEqual(SYS_listen, listen);
  // Nothing is bound after start-up (a socket that connects gets its local
  // address from the kernel); the family is in memory, out of the filter's
  // sight, so UDP and UNIX binds go with TCP's.
  p.jumpIfEqual(SYS_bind, deny);
  p.jumpIfEqual(SYS_ioctl, ioctl);
  // Limits and scheduling: of the program itself only (0 or its own pid).
  p.jumpIfEqual(SYS_prlimit64, pidFirst);
  p.jumpIfEqual(SYS_sched_setaffinity, pidFirst);
  p.jumpIfEqual(SYS_sched_setscheduler, pidFirst);
  p.jumpIfEqual(SYS_sched_setparam, pidFirst);
  p.jumpIfEqual(SYS_sched_setattr, pidFirst);
  p.jumpIfEqual(SYS_setpriority, setpriority);
  p.jumpIfEqual(kSysFchmodat2, deny);
  p.jumpIfEqual(kSysSetxattrat, deny);
  p.jumpIfEqual(kSysRemovexattrat, deny);
  p.ret(SECCOMP_RET_ALLOW);

  p.bind(clone);
  p.loadArgLow(0);
  p.jumpIfAnyBit(kCloneNewAny, deny, allow);

  // Netlink (interface lists), local sockets where the policy has them, and
  // IPv4 and IPv6: TCP streams, and UDP datagrams where the policy has them
  // (a resolver). No other type or protocol (MPTCP, SCTP, ICMP).
  p.bind(socket);
  const Program::Label inet = p.label(), stream = p.label(), datagram = p.label();
  p.loadArgLow(0);
  p.jumpIfEqual(AF_UNIX, policy.localSockets ? allow : deny);
  p.jumpIfEqual(AF_INET, inet);
  p.jumpIfEqual(AF_INET6, inet);
  p.jumpIfEqual(AF_NETLINK, allow, deny);
  p.bind(inet);
  p.loadArgLow(1);
  p.andWith(kSockTypeMask);
  p.jumpIfEqual(SOCK_STREAM, stream);
  p.jumpIfEqual(SOCK_DGRAM, policy.datagrams ? datagram : deny, deny);
  p.bind(stream);
  p.loadArgLow(2);
  p.jumpIfEqual(0, allow);
  p.jumpIfEqual(IPPROTO_TCP, allow, deny);
  p.bind(datagram);
  p.loadArgLow(2);
  p.jumpIfEqual(0, allow);
  p.jumpIfEqual(IPPROTO_UDP, allow, deny);

  p.bind(listen);
  if (policy.listeningSocket >= 0) {
    p.loadArgLow(0);
    p.jumpIfEqual(static_cast<std::uint32_t>(policy.listeningSocket), allow, deny);
  } else {
    p.ret(errnoAction(EPERM));
  }

  // Typing into a terminal the program inherited.
  p.bind(ioctl);
  p.loadArgLow(1);
  p.jumpIfEqual(TIOCSTI, deny);
  p.jumpIfEqual(TIOCLINUX, deny, allow);

  p.bind(pidFirst);
  p.loadArgLow(0);
  p.jumpIfEqual(0, allow);
  p.jumpIfEqual(static_cast<std::uint32_t>(self), allow, deny);

  // A process group or a user's processes (PRIO_PGRP, PRIO_USER) never.
  p.bind(setpriority);
  p.loadArgLow(0);
  p.jumpIfEqual(PRIO_PROCESS, Program::kNext, deny);
  p.loadArgLow(1);
  p.jumpIfEqual(0, allow);
  p.jumpIfEqual(static_cast<std::uint32_t>(self), allow, deny);

  p.bind(allow);
  p.ret(SECCOMP_RET_ALLOW);
  p.bind(deny);
  p.ret(errnoAction(EPERM));
  p.bind(noSys);
  p.ret(errnoAction(ENOSYS));
  return p.finish();
}

bool applyArgumentFilter(const Policy& policy) {
  if (kNativeArch == 0) return false;
  std::vector<sock_filter> code = argumentFilter(policy, getpid());
  if (code.empty()) return false;
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  // Every thread, as the list's filter; where seccomp() itself is refused
  // (a supervisor's filter may allow only prctl), the calling thread.
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0) {
    return true;
  }
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}

}  // namespace

Mode modeFrom(const char* env) {
  if (env == nullptr) return Mode::BestEffort;
  const std::string_view v = env;
  if (v == "0") return Mode::Off;
  if (v == "require") return Mode::Require;
  if (v == "check") return Mode::Check;
  return Mode::BestEffort;
}

LandlockRights landlockRightsFor(int abi, const Policy& policy) {
  LandlockRights r;
  if (abi <= 0) return r;
  r.handledFs = kFsAbi1;
  r.attrSize = sizeof(std::uint64_t);
  if (abi >= 2) r.handledFs |= kFsRefer;
  if (abi >= 3) r.handledFs |= kFsTruncate;
  if (abi >= 4) {
    const bool everyPort = policy.connectsOut && policy.connectPorts.empty();
    r.handledNet = kNetBindTCP | (everyPort ? 0 : kNetConnectTCP);
    r.attrSize = 2 * sizeof(std::uint64_t);
  }
  if (abi >= 5) r.handledFs |= kFsIoctlDev;
  if (abi >= 6) {
    r.scoped = kScopeSignal | (policy.abstractSockets ? 0 : kScopeAbstractUnix);
    r.attrSize = sizeof(RulesetAttr);
  }
  // 7 added audit logging controls, no rights.
  r.allowedReadOnly = kFsReadFile | kFsReadDir;
  r.allowedReadWrite = (r.allowedReadOnly | kFsWriteFile | kFsRemoveDir | kFsRemoveFile |
                        kFsMakeDir | kFsMakeReg | kFsRefer | kFsTruncate) &
                       r.handledFs;
  return r;
}

std::span<const DeniedCall> deniedSystemCalls() { return kDenied; }

Account accountFor(const std::string& name) {
  Account out;
  if (const passwd* pw = getpwnam(name.c_str()); pw != nullptr && isSystemAccount(*pw)) {
    out.uid = pw->pw_uid;
    out.gid = pw->pw_gid;
    out.name = name;
  } else if (const passwd* pw = getpwnam("nobody"); pw != nullptr && pw->pw_uid != 0) {
    out.uid = pw->pw_uid;
    out.gid = pw->pw_gid;
  }
  return out;
}

ConfineOutcome confineProcess(const Policy& policy) {
  ConfineOutcome out;
  uid_t r = 0, e = 0, s = 0;
  out.startedAsRoot = getresuid(&r, &e, &s) != 0 || r == 0 || e == 0 || s == 0;
  out.uid = getuid();
  out.gid = getgid();
  out.noNewPrivs = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  // The bounding set first: emptying it needs CAP_SETPCAP, which the uid
  // switch takes away with every other capability.
  dropBoundingAndAmbient();
  if (out.startedAsRoot && !policy.account.empty()) {
    chooseAccount(policy.account, out);
    out.switchedAccount = switchAccount(out.uid, out.gid);
  }
  // Whatever the switch left (the inheritable set), or every capability of
  // a root process that does not switch.
  if (holdsCapabilities()) {
    Caps none(cap_init());
    if (none) (void)cap_set_proc(none.get());
  }
  out.capabilitiesZero = !holdsCapabilities();
  out.boundingSetEmpty = boundingSetEmpty();
  // Landlock needs no new privileges (or CAP_SYS_ADMIN, now gone).
  out.landlockABI = landlockABI();
  out.landlockAskedABI = std::min(out.landlockABI, kNewestKnownLandlockABI);
  if (out.noNewPrivs) out.landlockApplied = applyLandlock(out.landlockABI, policy);
  const bool list = applyDenyList(out.unknownCalls);
  const bool arguments = applyArgumentFilter(policy);
  out.seccompApplied = list && arguments;
  return out;
}

std::vector<Layer> layers(const ConfineOutcome& o) {
  std::vector<Layer> out;
  const auto add = [&out](const char* name, bool inForce, std::string detail) {
    out.push_back({name, inForce, (inForce ? "in force" : "NOT in force") + detail});
  };
  add("no-new-privs", o.noNewPrivs, "");
  if (!o.startedAsRoot) {
    add("uid", true, " (not started as root: uid " + std::to_string(o.uid) + ")");
  } else if (o.switchedAccount) {
    add("uid", true,
        " (started as root, now " + o.accountName + ", uid " + std::to_string(o.uid) + ")");
  } else {
    add("uid", false,
        o.accountName.empty() ? std::string(" (still root: no account to switch to)")
                              : " (still root: the switch to " + o.accountName + " failed)");
  }
  add("capabilities", o.capabilitiesZero,
      o.capabilitiesZero ? (o.boundingSetEmpty ? " (none held, bounding set empty)"
                                               : " (none held; bounding set not emptied)")
                         : std::string(" (capabilities still held)"));
  if (o.landlockApplied) {
    add("landlock", true, " (ABI " + std::to_string(o.landlockAskedABI) + ")");
  } else {
    add("landlock", false,
        o.landlockABI == 0 ? std::string(" (the kernel offers no Landlock)")
                           : " (ABI " + std::to_string(o.landlockABI) + " refused the ruleset)");
  }
  add("seccomp", o.seccompApplied, o.seccompApplied ? "" : " (a filter was refused)");
  return out;
}

}  // namespace qorva::confine
