#include "confine/confine.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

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
// Network rights (ABI 4). Connecting stays unhandled: servers and proxies
// may listen on any port.
constexpr std::uint64_t kNetBindTCP = 1ULL << 0;
// Scopes (ABI 6). Signals only: abstract UNIX sockets stay reachable, since a
// name-service module or resolver of some set-up may listen on one.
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

// Builds under AddressSanitizer check for leaks at exit, stopping the
// process's threads with ptrace from a helper task: they leave ptrace to
// Landlock, which keeps it inside the probe's own domain.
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
    // Running programs: the probe never starts another program.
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
};

struct SeccompRelease {
  void operator()(void* ctx) const { seccomp_release(static_cast<scmp_filter_ctx>(ctx)); }
};
struct CapFree {
  void operator()(void* caps) const { cap_free(caps); }
};
using Caps = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

// Does the process hold any capability (effective, permitted or inheritable)?
bool holdsCapabilities() {
  Caps now(cap_get_proc());
  Caps none(cap_init());
  if (!now || !none) return false;
  return cap_compare(now.get(), none.get()) != 0;
}

// Empties the bounding set (needs CAP_SETPCAP, so first), then the
// effective, permitted, inheritable and ambient sets.
bool dropCapabilities() {
  bool ok = true;
  for (cap_value_t c = 0; c < cap_max_bits(); ++c) {
    if (CAP_IS_SUPPORTED(c) && cap_drop_bound(c) != 0) ok = false;
  }
  if (cap_reset_ambient() != 0) ok = false;
  Caps none(cap_init());
  if (!none || cap_set_proc(none.get()) != 0) ok = false;
  return ok;
}

int landlockABI() {
  const long v = syscall(kSysLandlockCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  return v > 0 ? static_cast<int>(v) : 0;
}

bool applyLandlock(int abi) {
  const LandlockRights rights = landlockRightsFor(abi);
  if (rights.attrSize == 0) return false;
  RulesetAttr attr{rights.handledFs, rights.handledNet, rights.scoped};
  Fd ruleset(static_cast<int>(syscall(kSysLandlockCreateRuleset, &attr, rights.attrSize, 0U)));
  if (ruleset.get() < 0) return false;
  Fd root(open("/", O_PATH | O_CLOEXEC | O_DIRECTORY));
  if (root.get() < 0) return false;
  PathBeneathAttr beneath{rights.allowedBeneathRoot, root.get()};
  if (syscall(kSysLandlockAddRule, ruleset.get(), kRulePathBeneath, &beneath, 0U) != 0) {
    return false;
  }
  return syscall(kSysLandlockRestrictSelf, ruleset.get(), 0U) == 0;
}

bool applySeccomp(int& unknownCalls) {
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

}  // namespace

bool confinementWanted(const char* env) { return env == nullptr || std::strcmp(env, "0") != 0; }

LandlockRights landlockRightsFor(int abi) {
  LandlockRights r;
  if (abi <= 0) return r;
  r.handledFs = kFsAbi1;
  r.attrSize = sizeof(std::uint64_t);
  if (abi >= 2) r.handledFs |= kFsRefer;
  if (abi >= 3) r.handledFs |= kFsTruncate;
  if (abi >= 4) {
    r.handledNet = kNetBindTCP;
    r.attrSize = 2 * sizeof(std::uint64_t);
  }
  if (abi >= 5) r.handledFs |= kFsIoctlDev;
  if (abi >= 6) {
    r.scoped = kScopeSignal;
    r.attrSize = sizeof(RulesetAttr);
  }
  // 7 added audit logging controls, no rights.
  r.allowedBeneathRoot = kFsReadFile | kFsReadDir;
  return r;
}

std::span<const DeniedCall> deniedSystemCalls() { return kDenied; }

ConfineOutcome confineProcess() {
  ConfineOutcome out;
  out.noNewPrivs = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  if (holdsCapabilities()) out.capabilitiesDropped = dropCapabilities();
  // Landlock needs no new privileges (or CAP_SYS_ADMIN, now gone).
  out.landlockABI = landlockABI();
  if (out.noNewPrivs) out.landlockApplied = applyLandlock(out.landlockABI);
  out.seccompApplied = applySeccomp(out.unknownCalls);
  return out;
}

}  // namespace qorva::confine
