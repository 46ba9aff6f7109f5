/*
 * Takes the process from its arguments to the endless report cycle. The order is fixed: command
 * line, check mode, node ID, server URL, confinement, start message, then the cycle. Each step
 * before the cycle can end the run with its own exit status, and the text goes to stdout or stderr
 * first.
 */
#include "probe/startup.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/fd.h"
#include "base/url_mask.h"
#include "probe/cli.h"

namespace qorva::probe {

// Both check mode and a real run use this one policy, so a check reports on the same rules.
confine::Policy policy() {
  confine::Policy p;
  p.readOnly = {"/"};
  p.connectsOut = true;
  p.account = "agent";
  return p;
}

std::string redactURL(std::string_view url) {
  // The server URL may not parse (libcurl guesses a scheme, a password may
  // be written raw): the mask runs to the last "@".
  return maskPassword(url, {.shownAs = "xxxxx", .end = PasswordEnd::lastAt});
}

int startUp(int argc, char** argv, const StartupConfig& config) {
  std::vector<std::string_view> args;
  // A negative argc cast to size_t would ask for an enormous reservation.
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);

  const CommandLine cl = parseCommandLine(args);
  if (!cl.proceed) {
    (void)writeAll(STDERR_FILENO, cl.stderrText);
    return cl.exitStatus;
  }

  const confine::Mode mode = confine::modeFrom(std::getenv("QORVA_CONFINE"));
  if (mode == confine::Mode::Check) {
    // Confined as a real run would be, before any file is read or written.
    const confine::ConfineOutcome confined = confine::confineProcess(policy());
    bool all = true;
    std::string text;
    for (const confine::Layer& layer : confine::layers(confined)) {
      text += std::string(layer.name) + ": " + layer.state + "\n";
      all = all && layer.inForce;
    }
    (void)writeAll(STDOUT_FILENO, text);
    return all ? 0 : 1;
  }

  const Result<std::string> nodeID =
      getOrGenerateNodeID(cl.options.id, config.nodeIDPath, config.random);
  if (!nodeID.ok()) {
    (void)writeAll(STDERR_FILENO, "qorva-agent: fatal error: reading random data failed: " +
                                      nodeID.failure.message + "\n");
    return 2;
  }

  // The command line wins over QORVA_SERVER_URL, and a variable set to nothing counts as no
  // server.
  std::string server = cl.options.server;
  if (server.empty()) {
    if (const char* env = std::getenv("QORVA_SERVER_URL")) server = env;
  }
  if (server.empty()) {
    (void)writeAll(STDOUT_FILENO, "错误: 必须指定 -server 参数\n");
    return 1;
  }

  const confine::ConfineOutcome confined =
      mode == confine::Mode::Off ? confine::ConfineOutcome{} : confine::confineProcess(policy());
  // Only this mode stops at a layer that is not in force, naming the first one; otherwise startup
  // goes on.
  if (mode == confine::Mode::Require) {
    for (const confine::Layer& layer : confine::layers(confined)) {
      if (layer.inForce) continue;
      (void)writeAll(STDERR_FILENO, std::string("qorva-agent: confinement required: ") +
                                        layer.name + " " + layer.state + "\n");
      return 2;
    }
  }
  (void)writeAll(STDOUT_FILENO,
                 "探针启动 | 机器标识: " + nodeID.value + " | 上报至: " + redactURL(server) + "\n");
  if (config.afterConfinement != nullptr) config.afterConfinement(confined);
  // No status is returned after this call, so it must not come back.
  runReportCycle(nodeID.value, server, config.timing, config.httpLimits);
}

}  // namespace qorva::probe
