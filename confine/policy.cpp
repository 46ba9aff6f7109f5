/*
 * Confines the calling process in stages and records how each went. confineByPolicy() leaves root,
 * sets no-new-privileges, clears the capabilities, applies Landlock and loads a seccomp filter.
 * The order matters: switching accounts needs root's privileges, and an unprivileged process may
 * enter a Landlock domain only after no-new-privileges is set. A failed stage does not stop the
 * later ones; it shows in PolicyOutcome, which layersOf() turns into a list for a report.
 */
#include "confine/policy.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <seccomp.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>

#include "base/fd.h"
#include "confine/confine.h"

namespace qorva::confine {

namespace {

// Landlock's interface (fixed kernel ABI; the same numbers on every architecture).
constexpr long kSysCreateRuleset = 444;
constexpr long kSysAddRule = 445;
constexpr long kSysRestrictSelf = 446;
constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;

constexpr std::uint64_t kFsExecute = 1ULL << 0;
constexpr std::uint64_t kFsWriteFile = 1ULL << 1;
constexpr std::uint64_t kFsReadFile = 1ULL << 2;
constexpr std::uint64_t kFsReadDir = 1ULL << 3;
constexpr std::uint64_t kFsRemoveFile = 1ULL << 5;
constexpr std::uint64_t kFsMakeReg = 1ULL << 8;
constexpr std::uint64_t kFsTruncate = 1ULL << 14;    // ABI 3
constexpr std::uint64_t kNetBindTCP = 1ULL << 0;     // ABI 4
constexpr std::uint64_t kNetConnectTCP = 1ULL << 1;  // ABI 4

// A file's rights may only be those that apply to files.
constexpr std::uint64_t kFileRights = kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate;

// Field order is fixed by the kernel. Only the first attrSize bytes are passed, so a kernel that
// knows fewer fields sees just those.
struct RulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;
  std::uint64_t scoped;
};
// Packed as in the kernel's interface: 12 bytes, with no padding after the descriptor.
struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
};
// The port is in host byte order, unlike in a socket address.
struct NetPortAttr {
  std::uint64_t allowedAccess;
  std::uint64_t port;
};

struct CapFree {
  void operator()(void* caps) const { cap_free(caps); }
};
using Caps = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;
// Frees the filter description in user space; a filter already loaded stays in force in the
// kernel.
struct SeccompRelease {
  void operator()(void* ctx) const { seccomp_release(static_cast<scmp_filter_ctx>(ctx)); }
};

// Compares the process's sets with an empty one. The ambient set is not part of cap_t and needs
// its own loop. A failed allocation counts as not clear, so an unknown state is never reported as
// empty.
bool capabilitiesClear() {
  Caps now(cap_get_proc());
  Caps none(cap_init());
  if (!now || !none || cap_compare(now.get(), none.get()) != 0) return false;
  for (cap_value_t c = 0; c < cap_max_bits(); ++c) {
    if (CAP_IS_SUPPORTED(c) && cap_get_ambient(c) > 0) return false;
  }
  return true;
}

// As root: the bounding set (needs CAP_SETPCAP, so before the switch), then
// the supplementary groups, gid and uid. Leaving uid 0 clears the permitted
// and effective sets.
bool switchAccount(const std::string& wanted, PolicyOutcome& out) {
  for (cap_value_t c = 0; c < cap_max_bits(); ++c) {
    if (CAP_IS_SUPPORTED(c)) (void)cap_drop_bound(c);
  }
  const passwd* pw = wanted.empty() ? nullptr : getpwnam(wanted.c_str());
  // An empty or unknown name, or one with uid 0, falls back to nobody. If that is missing or is
  // root as well, the switch fails before any id has changed.
  if (pw == nullptr || pw->pw_uid == 0) pw = getpwnam("nobody");
  if (pw == nullptr || pw->pw_uid == 0) return false;
  // Copied out because pw points to storage that later account lookups may overwrite.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  std::string name = pw->pw_name;
  // Groups go first, since without uid 0 the process may no longer change them. All three uids are
  // set; a saved uid of 0 would let the program return to root.
  if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
    return false;
  }
  uid_t r, e, s;
  // Asks the kernel what really holds. out is filled only after this, so an account name in it
  // means the switch succeeded.
  if (getresuid(&r, &e, &s) != 0 || r == 0 || e == 0 || s == 0) return false;
  out.account = std::move(name);
  out.uid = uid;
  out.gid = gid;
  return true;
}

bool addPath(int ruleset, const std::string& path, std::uint64_t rights) {
  // A path that is not there, or that the account cannot reach, is left
  // out: there is nothing there the program could use.
  Fd fd(open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return true;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return false;
  // The kernel rejects a rule that gives a plain file directory rights. For /dev/urandom, reading
  // files and directories shrinks to reading files.
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  PathBeneathAttr beneath{rights, fd.get()};
  return syscall(kSysAddRule, ruleset, kRulePathBeneath, &beneath, 0U) == 0;
}

// Returns true only once the process is in the domain. Each failure before that leaves it
// unrestricted by this ruleset and tcpRules untouched.
bool applyLandlock(const Policy& policy, int abi, bool& tcpRules) {
  const LandlockRights known = landlockRightsFor(abi);
  if (known.attrSize == 0) return false;
  RulesetAttr attr{known.handledFs, 0, known.scoped};
  // Both TCP rights are handled, but the rules below grant only connect. Binding is thus refused
  // for every port, and connecting for each port not listed; an empty list allows none.
  if (abi >= 4) attr.handledAccessNet = kNetBindTCP | kNetConnectTCP;
  Fd ruleset(static_cast<int>(syscall(kSysCreateRuleset, &attr, known.attrSize, 0U)));
  if (!ruleset) return false;

  const std::uint64_t read = kFsReadFile | kFsReadDir;
  const std::uint64_t write =
      read | kFsWriteFile | kFsRemoveFile | kFsMakeReg | (known.handledFs & kFsTruncate);
  for (const std::string& dir : policy.readWrite) {
    // Masked because a rule may grant only rights that the ruleset handles; truncation, for one,
    // exists from ABI 3.
    if (!addPath(ruleset.get(), dir, write & known.handledFs)) return false;
  }
  for (const std::string& path : policy.readOnly) {
    if (!addPath(ruleset.get(), path, read)) return false;
  }
  if (abi >= 4) {
    for (std::uint16_t port : policy.tcpConnectPorts) {
      NetPortAttr rule{kNetConnectTCP, port};
      if (syscall(kSysAddRule, ruleset.get(), kRuleNetPort, &rule, 0U) != 0) return false;
    }
  }
  // Up to here the rules have no effect; this call enforces them, and it cannot be reversed.
  if (syscall(kSysRestrictSelf, ruleset.get(), 0U) != 0) return false;
  tcpRules = abi >= 4;
  return true;
}

bool applySeccomp() {
  std::unique_ptr<void, SeccompRelease> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return false;
  // Calls made through another architecture's interface have other numbers, which the rules below
  // do not match. They get EPERM instead of libseccomp's default, which kills.
  if (seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)) != 0) {
    return false;
  }
  (void)seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_TSYNC, 1);
  for (const DeniedCall& d : deniedSystemCalls()) {
    // Negative for a name this architecture lacks; such an entry is skipped.
    const int nr = seccomp_syscall_resolve_name(d.name);
    if (nr >= 0) (void)seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), nr, 0);
  }
  return seccomp_load(ctx.get()) == 0;
}

}  // namespace

// Not every system has all of these. As read-only paths of a policy, missing ones are simply left
// out by addPath().
std::vector<std::string> systemReadOnlyPaths() {
  return {"/etc",
          "/usr",
          "/lib",
          "/lib64",
          "/dev/urandom",
          "/proc/self",
          "/run/systemd/resolve",
          "/var/run/nscd"};
}

// Only exact matches count; any other text gives BestEffort, so a typing error does not turn
// confinement off.
PolicyMode policyModeFrom(const char* env) {
  if (env == nullptr) return PolicyMode::BestEffort;
  if (std::strcmp(env, "0") == 0) return PolicyMode::Off;
  if (std::strcmp(env, "require") == 0) return PolicyMode::Require;
  if (std::strcmp(env, "check") == 0) return PolicyMode::Check;
  return PolicyMode::BestEffort;
}

// The account entry appears only for a process started as root, so the list has five or six
// entries and should be searched by name, not by position.
std::vector<Layer> layersOf(const PolicyOutcome& o) {
  std::vector<Layer> layers;
  if (o.startedAsRoot) {
    layers.push_back(
        {"account", !o.account.empty(),
         o.account.empty() ? "still root" : o.account + " (uid " + std::to_string(o.uid) + ")"});
  }
  layers.push_back({"no-new-privs", o.noNewPrivs, ""});
  layers.push_back({"capabilities", o.capabilitiesClear, o.capabilitiesClear ? "none" : "held"});
  layers.push_back({"landlock", o.landlockApplied, "ABI " + std::to_string(o.landlockABI)});
  layers.push_back({"landlock-tcp", o.tcpRulesApplied,
                    o.landlockABI >= 4 ? "" : "kernel without TCP rules (ABI 4)"});
  layers.push_back({"seccomp", o.seccompApplied, ""});
  return layers;
}

PolicyOutcome confineByPolicy(const Policy& policy) {
  PolicyOutcome out;
  out.startedAsRoot = geteuid() == 0;
  // An empty account after a start as root is what layersOf() reports as still root.
  if (out.startedAsRoot && !switchAccount(policy.account, out)) out.account.clear();
  out.noNewPrivs = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  // Leaving uid 0 empties the permitted and effective sets, but capabilities can remain when the
  // switch failed or the process was not started as root.
  if (!capabilitiesClear()) {
    (void)cap_reset_ambient();
    Caps none(cap_init());
    if (none) (void)cap_set_proc(none.get());
  }
  // Checked anew, because the results of the clearing calls above are ignored.
  out.capabilitiesClear = capabilitiesClear();
  const long abi = syscall(kSysCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  // A failed query becomes ABI 0, for which applyLandlock() gives up before creating a ruleset.
  out.landlockABI = abi > 0 ? static_cast<int>(abi) : 0;
  if (out.noNewPrivs) {
    out.landlockApplied = applyLandlock(policy, out.landlockABI, out.tcpRulesApplied);
  }
  out.seccompApplied = applySeccomp();
  return out;
}

}  // namespace qorva::confine
