#pragma once
// Start-up: command line, node ID, server URL, the start-up line,
// confinement, then the cycle.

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

/// `url` with the password of its user information shown as "xxxxx";
/// a URL without a password comes back byte for byte.
std::string redactURL(std::string_view url);

/// Runs the probe. Returns the exit status when start-up ends the process
/// (0 help, 1 no server URL, 2 command-line error or random source failure);
/// otherwise enters the report cycle and never returns.
int startUp(int argc, char** argv, const StartupConfig& config);

}  // namespace qorva::probe
