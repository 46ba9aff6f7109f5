#include "probe/cycle.h"

#include "metrics/cpu/cpu.h"
#include "metrics/host/host.h"

namespace qorva::probe {

namespace {

constexpr std::uint64_t kRateDivisor = 5;

// Growth of a byte total over one cycle, per second. A total below the
// previous one (a counter reset, an interface gone) gives 0.
std::uint64_t rate(std::uint64_t now, std::uint64_t before) {
  return now >= before ? (now - before) / kRateDivisor : 0;
}

}  // namespace

Result<std::vector<double>> RealHost::Percent(std::chrono::nanoseconds interval) {
  return cpu::Percent(interval, [this](std::chrono::nanoseconds d) { Sleep(d); });
}
Result<mem::VirtualMemoryStat> RealHost::VirtualMemory() { return mem::VirtualMemory(); }
Result<disk::UsageStat> RealHost::Usage(const std::string& path) { return disk::Usage(path); }
Result<std::vector<net::IOCountersStat>> RealHost::IOCounters(bool pernic) {
  return net::IOCounters(pernic);
}
Result<std::uint64_t> RealHost::Uptime() { return host::Uptime(); }
void RealHost::sendReport(const std::string& url, const ReportData& report) {
  if (!clientMade_) [[unlikely]]
    makeClient();
  if (!client_) [[unlikely]] {
    lastDelivery_ = http::ExchangeResult{};
    lastDelivery_.error = "no HTTP client";
    return;
  }
  lastDelivery_ = probe::sendReport(*client_, url, report);
}
void RealHost::makeClient() {
  clientMade_ = true;
  client_ =
      http::Client::create(limits_, http::readProxyEnvironment(), http::readTrustEnvironment());
}
void RealHost::Sleep(std::chrono::nanoseconds d) { cpu::Sleep(d); }

ReportData ReportCycle::runOnce() {
  ReportData r;
  r.NodeID = nodeID_;

  // A failed reading gives 0 in its field, whatever value came with it.
  const auto cpu = host_.Percent(timing_.cpuInterval);
  if (cpu.ok() && !cpu.value.empty()) r.CPUUsage = cpu.value.front();

  if (const auto mem = host_.VirtualMemory(); mem.ok()) r.MemUsage = mem.value.UsedPercent;
  if (const auto disk = host_.Usage("/"); disk.ok()) r.DiskUsage = disk.value.UsedPercent;

  // A failed network reading, even part-way through the file, counts as no
  // reading: rates 0 now and, with previous totals 0, in the next cycle too.
  std::uint64_t recv = 0, sent = 0;
  if (const auto net = host_.IOCounters(false); net.ok() && !net.value.empty()) {
    recv = net.value.front().BytesRecv;
    sent = net.value.front().BytesSent;
  }

  if (const auto uptime = host_.Uptime(); uptime.ok()) r.Uptime = uptime.value;

  if (prevRecv_ != 0) {
    r.NetIn = rate(recv, prevRecv_);
    r.NetOut = rate(sent, prevSent_);
  }

  host_.sendReport(url_, r);
  host_.Sleep(timing_.pause);
  prevRecv_ = recv;
  prevSent_ = sent;
  return r;
}

void runReportCycle(const std::string& nodeID, const std::string& serverURL, CycleTiming timing,
                    http::Limits limits) {
  RealHost host(limits);
  ReportCycle cycle(host, nodeID, serverURL, timing);
  for (;;) cycle.runOnce();
}

}  // namespace qorva::probe
