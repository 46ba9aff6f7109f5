// The probe's own report cycle in fast mode: the real readings, the real JSON
// encoder and the real HTTP client, with the CPU interval and the pause set
// to zero through the cycle's injected timer, confined as the probe is after
// start-up (QORVA_CONFINE=0: not). Prints the same JSON line as the
// reference programs (see reference/fastmeter.h).
//
//   bench_cycle_fast --fast CYCLES [--warm N] URL NODE_ID

#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "bench/reference/fastmeter.h"
#include "confine/confine.h"
#include "probe/cycle.h"
#include "probe/delivery.h"
#include "probe/startup.h"

namespace {

using namespace qorva;

// The real readings and delivery; every wait returns at once.
class FastHost final : public probe::RealHost {
 public:
  using RealHost::RealHost;

  long completed = 0;
  long sent = 0;

  void sendReport(const std::string& url, const probe::ReportData& report) override {
    RealHost::sendReport(url, report);
    const http::ExchangeResult& r = lastDelivery();
    ++sent;
    if (r.outcome == http::ExchangeResult::Outcome::Completed) {
      ++completed;
    } else if (sent - completed <= 5) {
      std::fprintf(stderr, "cycle %ld: report failed: %s\n", sent, r.error.c_str());
    }
  }
  void Sleep(std::chrono::nanoseconds) override {}
};

}  // namespace

int main(int argc, char** argv) {
  bench_opts o = bench_parse(argc, argv, "probe");
  if (o.cycles <= 0) bench_usage(argv[0]);
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Under valgrind a TLS handshake takes seconds: QORVA_BENCH_SLOW=1 widens
  // the exchange limits so that profiling runs see no time-outs.
  http::Limits limits;
  if (const char* slow = std::getenv("QORVA_BENCH_SLOW"); slow != nullptr && *slow == '1') {
    limits.connect = limits.tlsHandshake = limits.request = std::chrono::minutes(10);
  }
  // Confined as the probe is after start-up, unless QORVA_CONFINE=0.
  if (confine::modeFrom(std::getenv("QORVA_CONFINE")) != confine::Mode::Off) {
    (void)confine::confineProcess(probe::policy());
  }
  FastHost host(limits);
  probe::ReportCycle cycle(
      host, o.id, o.url,
      probe::CycleTiming{std::chrono::nanoseconds::zero(), std::chrono::nanoseconds::zero()});
  for (long done = 1; done <= o.cycles; ++done) {
    cycle.runOnce();
    fm_after_cycle(&o, done, host.completed);
  }
  return 0;
}
