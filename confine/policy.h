#pragma once
// Confinement by policy, for a program that keeps writing and serving after
// start-up (the collector): it names the directories it writes beneath, the
// files and directories it reads, and the TCP ports it may connect to; all
// else on the file system, every other outgoing TCP connection, new TCP
// binds and running programs are refused. Started as root, the process first
// becomes an unprivileged account. Call it while the process has one thread:
// Landlock binds the calling thread and the threads it starts later, not
// those it started before.

#include <cstdint>
#include <string>
#include <vector>

namespace qorva::confine {

/// What a program may still do once confined.
struct Policy {
  /// Directories the program reads, writes, creates and removes files beneath.
  std::vector<std::string> readWrite;
  /// Files and directories it reads (beneath, for directories). A path in
  /// either list that does not exist, or that the process cannot reach, is
  /// left out.
  std::vector<std::string> readOnly;
  /// TCP ports it may connect to, on any host. Empty: no outgoing TCP at all.
  std::vector<std::uint16_t> tcpConnectPorts;
  /// The account a process started as root switches to ("nobody" when it
  /// does not exist).
  std::string account;
};

/// The system files that C library name resolution, time zones, locales,
/// shared libraries and TLS trust stores are read from.
std::vector<std::string> systemReadOnlyPaths();

/// QORVA_CONFINE: unset or any other value is best effort; "0" is off;
/// "require" fails unless every layer is in force; "check" confines, reports
/// each layer and ends the program.
enum class PolicyMode { Off, BestEffort, Require, Check };
PolicyMode policyModeFrom(const char* env);

/// What confineByPolicy() managed.
struct PolicyOutcome {
  /// Started with effective uid 0; then the account switched to (its name
  /// and ids), or an empty name when the switch failed.
  bool startedAsRoot = false;
  std::string account;
  unsigned uid = 0;
  unsigned gid = 0;
  bool noNewPrivs = false;
  /// No capability left in the effective, permitted, inheritable or ambient set.
  bool capabilitiesClear = false;
  /// The kernel's Landlock ABI (0: none or refused), and whether the domain
  /// is in force, with TCP rules (ABI 4 or later).
  int landlockABI = 0;
  bool landlockApplied = false;
  bool tcpRulesApplied = false;
  bool seccompApplied = false;
};

/// One layer of confinement and whether it is in force.
struct Layer {
  const char* name;
  bool inForce;
  std::string detail;
};

/// The layers in order: the account (only when started as root), no new
/// privileges, capabilities, Landlock, TCP rules, the system-call filter.
std::vector<Layer> layersOf(const PolicyOutcome& outcome);

/// Confines the calling process for the rest of its life. Never fails and
/// prints nothing; what held is in the outcome.
PolicyOutcome confineByPolicy(const Policy& policy);

}  // namespace qorva::confine
