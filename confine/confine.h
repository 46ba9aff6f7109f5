#pragma once
// Self-confinement of a program once its start-up is done: the switch away
// from root, no new privileges and no capabilities, a Landlock domain that
// allows only the trees the program names, and seccomp filters that refuse
// the system calls (and the arguments of some) that it never needs.
// Best effort by default; a caller that requires confinement checks the
// layers of the outcome.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qorva::confine {

/// What a program keeps once confined.
struct Policy {
  /// Trees whose files and directories it reads.
  std::vector<std::string> readOnly = {"/"};
  /// Trees in which it also writes, creates, truncates and removes files
  /// (a database directory). Nothing is ever executed from any tree.
  std::vector<std::string> readWrite;
  /// Whether it connects out over TCP (servers, proxies, a database). When
  /// false, Landlock (ABI 4 and later) refuses every TCP connect.
  bool connectsOut = true;
  /// When it connects out: the only TCP ports it connects to, to any
  /// address (Landlock ABI 4 and later). Empty: every port.
  std::vector<std::uint16_t> connectPorts;
  /// IPv4 and IPv6 datagram sockets (a resolver's DNS queries). When false,
  /// socket() refuses them, as it refuses every other type than stream and
  /// datagram, and TCP and UDP are the only protocols.
  bool datagrams = true;
  /// UNIX-domain sockets. When false, socket() refuses them; when true, a
  /// connect by path reaches any socket the account may write (Landlock up
  /// to ABI 7 has no right for it).
  bool localSockets = true;
  /// Abstract UNIX sockets made outside the program's Landlock domain. When
  /// false, Landlock (ABI 6 and later) refuses to connect or send to them.
  bool abstractSockets = true;
  /// A listening socket the program already holds, bound (-1: none). It
  /// keeps accepting on it, and may call listen() on it; listen() on any
  /// other socket and bind() on every socket are refused.
  int listeningSocket = -1;
  /// Started as root, the program switches to this account when it exists
  /// as a system account (uid 1-999, no login shell), else to "nobody"
  /// (uid and gid 65534 when there is no such entry). Empty: no switch.
  std::string account;
};

/// How far a program goes, from the value of its confinement variable
/// (null when unset): "0" off, "require" or "check", anything else best
/// effort.
enum class Mode { Off, BestEffort, Require, Check };
Mode modeFrom(const char* env);

/// What a Landlock ruleset handles on a kernel of a given ABI version, and
/// what the rules for the read-only and the read-write trees allow.
struct LandlockRights {
  std::uint64_t handledFs = 0;
  std::uint64_t handledNet = 0;
  std::uint64_t scoped = 0;
  std::uint64_t allowedReadOnly = 0;
  std::uint64_t allowedReadWrite = 0;
  /// Bytes of the ruleset attribute this ABI reads (0: no Landlock).
  std::size_t attrSize = 0;
};

/// The rights for Landlock ABI `abi` (0 or less: the kernel has none) and a
/// program's policy (its network: TCP connects handled unless it connects
/// to every port; abstract sockets scoped unless it reaches them). An ABI
/// newer than this code knows gets the rights of the newest one it knows.
LandlockRights landlockRightsFor(int abi, const Policy& policy = {});

/// The newest Landlock ABI whose rights this code knows.
inline constexpr int kNewestKnownLandlockABI = 7;

/// One system call the seccomp filter refuses with EPERM, and why a
/// confined program can do without it.
struct DeniedCall {
  const char* name;
  const char* reason;
};

/// Every system call refused outright after start-up.
std::span<const DeniedCall> deniedSystemCalls();

/// An account a root process switches to.
struct Account {
  uid_t uid = 65534;
  gid_t gid = 65534;
  std::string name = "nobody";
};

/// The account that confineProcess() switches a root process to for
/// `name` (Policy::account): `name` when it exists as a system account,
/// else "nobody", else uid and gid 65534.
Account accountFor(const std::string& name);

/// What confineProcess() managed. Nothing in it is an error by itself; a
/// program that requires confinement looks at layers().
struct ConfineOutcome {
  bool noNewPrivs = false;
  /// Started with uid, euid or saved uid 0.
  bool startedAsRoot = false;
  /// Started as root: every uid and gid is now the account's, and uid 0
  /// cannot be taken back.
  bool switchedAccount = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string accountName;
  /// No capability held (effective, permitted, inheritable, ambient).
  bool capabilitiesZero = false;
  /// The bounding set is empty too.
  bool boundingSetEmpty = false;
  /// The kernel's Landlock ABI (0: none or refused), the ABI the ruleset
  /// was made for, and whether the domain is in force.
  int landlockABI = 0;
  int landlockAskedABI = 0;
  bool landlockApplied = false;
  /// Both filters: the list of refused calls and the argument checks.
  bool seccompApplied = false;
  /// Denied calls that this architecture does not have (skipped).
  int unknownCalls = 0;
};

/// Confines the calling process for the rest of its life. Call it while the
/// process has one thread: the uid switch and Landlock bind the calling
/// thread and the threads it starts later. Never fails and prints nothing.
ConfineOutcome confineProcess(const Policy& policy);

/// One layer of confinement and whether it is in force, with its state in
/// words ("in force (ABI 6)", "NOT in force: the kernel offers no Landlock").
struct Layer {
  const char* name;
  bool inForce = false;
  std::string state;
};

/// The five layers in order: no-new-privs, uid, capabilities, landlock,
/// seccomp.
std::vector<Layer> layers(const ConfineOutcome& outcome);

/// What a confined program may still reach over the network, given its
/// policy and what was in force: "tcp connect", "udp" and "unix", in that
/// order. Each one's state starts with "none" (refused), "ports N, M only",
/// or "OPEN" with what stays open and why (a policy that allows it, or a
/// layer or a kernel that cannot refuse it). inForce: as tight as the
/// policy asks.
std::vector<Layer> networkRules(const Policy& policy, const ConfineOutcome& outcome);

}  // namespace qorva::confine
