// What a confined program can still reach over the network, in words, for a
// report of its confinement.

#include <string>

#include "confine/confine.h"

namespace qorva::confine {

namespace {

// Ports 5432 and 6000 give "5432, 6000". The one caller gets here only with a list that is not
// empty.
std::string portList(const std::vector<std::uint16_t>& ports) {
  std::string out;
  for (const std::uint16_t p : ports) out += (out.empty() ? "" : ", ") + std::to_string(p);
  return out;
}

}  // namespace

// Returns three entries in fixed order: tcp connect, udp, unix. inForce means as tight as the
// policy asked, not closed, so something the policy leaves open is reported as in force.
std::vector<Layer> networkRules(const Policy& policy, const ConfineOutcome& o) {
  std::vector<Layer> out;
  // Landlock's network rules: ABI 4 and later, in force.
  const bool landlockNet = o.landlockApplied && o.landlockAskedABI >= 4;
  const std::string noLandlockNet =
      o.landlockApplied
          ? " (Landlock ABI " + std::to_string(o.landlockAskedABI) + " has no network rules)"
          : std::string(" (Landlock not in force)");

  // Tested first: a policy that connects anywhere loses nothing when Landlock is missing, so that
  // must not count as a shortfall.
  if (policy.connectsOut && policy.connectPorts.empty()) {
    out.push_back({"tcp connect", true, "OPEN: every port (the policy connects anywhere)"});
  } else if (!landlockNet) {
    out.push_back({"tcp connect", false, "OPEN: every port" + noLandlockNet});
  } else if (!policy.connectsOut) {
    out.push_back({"tcp connect", true, "none (Landlock)"});
  } else {
    out.push_back({"tcp connect", true,
                   "ports " + portList(policy.connectPorts) + " only, to any address (Landlock)"});
  }

  // Here too the policy's own wish comes before the state of the filter.
  if (policy.datagrams) {
    out.push_back({"udp", true, "OPEN: datagrams to any address and port"});
  } else if (o.seccompApplied) {
    out.push_back({"udp", true, "none (seccomp)"});
  } else {
    out.push_back({"udp", false, "OPEN: datagrams to any address and port (seccomp not in force)"});
  }

  const bool abstractScoped =
      !policy.abstractSockets && o.landlockApplied && o.landlockAskedABI >= 6;
  if (!policy.localSockets && o.seccompApplied) {
    out.push_back({"unix", true, "none (seccomp)"});
  } else {
    // Reached when the policy wants UNIX sockets or the filter that would refuse them is missing.
    const bool asked = policy.localSockets;
    std::string state =
        asked ? "OPEN: a connect by path reaches any socket the account may write (no Landlock "
                "right limits UNIX connects by path up to ABI " +
                    std::to_string(kNewestKnownLandlockABI) + ")"
              : "OPEN: every UNIX socket (seccomp not in force)";
    state += abstractScoped ? "; abstract sockets of other programs refused (Landlock)"
                            : "; abstract sockets too";
    // With local sockets wanted but abstract ones not, ABI 5 cannot scope them, so the entry is
    // not in force; ABI 6 can, and it is.
    out.push_back({"unix", asked && (policy.abstractSockets || abstractScoped), state});
  }
  return out;
}

}  // namespace qorva::confine
