// The entry point: a closed pipe must not end the probe, libcurl is set up
// once, and start-up takes the command line from here. The test binary
// (QORVA_TEST_HOOKS) first shortens its waits and HTTP limits and moves its
// node-ID file through QORVA_TEST_* variables, all in the configuration.

#include <curl/curl.h>

#include <csignal>

#include "probe/startup.h"

#ifdef QORVA_TEST_HOOKS
#include <cerrno>
#include <cstdlib>

#include "probe/escape_attempts.h"

namespace {

// Milliseconds from the variable `name`, when it is set and not empty.
bool envMillis(const char* name, std::chrono::milliseconds& out) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return false;
  out = std::chrono::milliseconds(std::strtoll(v, nullptr, 10));
  return true;
}

void applyTestHooks(qorva::probe::StartupConfig& config) {
  std::chrono::milliseconds ms{};
  if (envMillis("QORVA_TEST_CPU_INTERVAL_MS", ms)) config.timing.cpuInterval = ms;
  if (envMillis("QORVA_TEST_PAUSE_MS", ms)) config.timing.pause = ms;
  if (const char* p = std::getenv("QORVA_TEST_NODE_ID_FILE")) config.nodeIDPath = p;
  if (std::getenv("QORVA_TEST_RANDOM_FAILS") != nullptr) {
    config.random = [](unsigned char*, std::size_t) {
      return qorva::errnoFailure("getrandom", EIO);
    };
  }
  envMillis("QORVA_TEST_CONNECT_MS", config.httpLimits.connect);
  envMillis("QORVA_TEST_TLS_MS", config.httpLimits.tlsHandshake);
  envMillis("QORVA_TEST_REQUEST_MS", config.httpLimits.request);
  config.afterConfinement = qorva::probe::tryEscapes;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  // A closed output pipe or peer must not end the probe: failed writes are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qorva::probe::StartupConfig config;
#ifdef QORVA_TEST_HOOKS
  applyTestHooks(config);
#endif
  return qorva::probe::startUp(argc, argv, config);
}
