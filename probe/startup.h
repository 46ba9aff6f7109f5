#pragma once
// Start-up: command line, node ID, server URL, confinement, the start-up
// line, then the cycle. QORVA_CONFINE chooses how far confinement goes.

#include <string>
#include <string_view>

#include "confine/confine.h"
#include "probe/cycle.h"
#include "probe/nodeid.h"

namespace qorva::probe {

struct StartupConfig {
  std::string nodeIDPath = kNodeIDPath;
  RandomSource random = kernelRandom;
  CycleTiming timing;
  http::Limits httpLimits;
  /// Called once confinement is done, before the first report (tests only).
  void (*afterConfinement)(const confine::ConfineOutcome&) = nullptr;
};

/// What the probe keeps once confined: it reads beneath "/" (proc files,
/// the trust store, name-service files and modules) and connects out over
/// TCP; it never writes, listens or runs a program. Started as root, it
/// becomes "agent" when that is a system account, else "nobody".
confine::Policy policy();

/// `url` with the password of its user information shown as "xxxxx", up to
/// the last "@" of the text (base's PasswordEnd::lastAt); a URL without a
/// password comes back byte for byte.
std::string redactURL(std::string_view url);

/// Runs the probe. Returns the exit status when start-up ends the process
/// (0 help, 1 no server URL, 2 command-line error or random source failure);
/// otherwise enters the report cycle and never returns.
int startUp(int argc, char** argv, const StartupConfig& config);

}  // namespace qorva::probe
