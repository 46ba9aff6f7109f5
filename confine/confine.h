#pragma once
// Self-confinement after start-up: no new privileges and no capabilities,
// a Landlock domain that reads the file system and nothing else, and a
// seccomp filter that refuses the system calls the probe never needs.
// Best effort: whatever the kernel or a container refuses is skipped.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qorva::confine {

/// Whether the value of QORVA_CONFINE (null when unset) leaves confinement
/// on: only "0" turns it off.
bool confinementWanted(const char* env);

/// What a Landlock ruleset handles on a kernel of a given ABI version, and
/// what the one rule (beneath "/") allows.
struct LandlockRights {
  std::uint64_t handledFs = 0;
  std::uint64_t handledNet = 0;
  std::uint64_t scoped = 0;
  std::uint64_t allowedBeneathRoot = 0;
  /// Bytes of the ruleset attribute this ABI reads (0: no Landlock).
  std::size_t attrSize = 0;
};

/// The rights for Landlock ABI `abi` (0 or less: the kernel has none). An ABI
/// newer than this code knows gets the rights of the newest one it knows.
LandlockRights landlockRightsFor(int abi);

/// The newest Landlock ABI whose rights this code knows.
inline constexpr int kNewestKnownLandlockABI = 7;

/// One system call the seccomp filter refuses with EPERM, and why the probe
/// can do without it.
struct DeniedCall {
  const char* name;
  const char* reason;
};

/// Every system call refused after start-up.
std::span<const DeniedCall> deniedSystemCalls();

/// What confineProcess() managed. Nothing in it is an error the probe acts on.
struct ConfineOutcome {
  bool noNewPrivs = false;
  /// The process held capabilities and now holds none (bounding set included).
  bool capabilitiesDropped = false;
  /// The kernel's Landlock ABI (0: none or refused), and whether the domain is in force.
  int landlockABI = 0;
  bool landlockApplied = false;
  bool seccompApplied = false;
  /// Denied calls that this architecture does not have (skipped).
  int unknownCalls = 0;
};

/// Confines the calling process for the rest of its life. Call it while the
/// process has one thread: Landlock binds the calling thread and the threads
/// it starts later. Never fails and prints nothing.
ConfineOutcome confineProcess();

}  // namespace qorva::confine
