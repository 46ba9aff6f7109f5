#pragma once
// The report cycle: read the host, work out the rates, send, pause, forever.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "metrics/disk/disk.h"
#include "metrics/mem/mem.h"
#include "metrics/net/net.h"
#include "probe/delivery.h"
#include "probe/report.h"

namespace qorva::probe {

/// What the cycle reads, sends and waits on. The real one calls the host
/// readings, delivery and a monotonic timer; tests pass fakes.
class CycleHost {
 public:
  virtual ~CycleHost() = default;
  virtual Result<std::vector<double>> Percent(std::chrono::nanoseconds interval) = 0;
  virtual Result<mem::VirtualMemoryStat> VirtualMemory() = 0;
  virtual Result<disk::UsageStat> Usage(const std::string& path) = 0;
  virtual Result<std::vector<net::IOCountersStat>> IOCounters(bool pernic) = 0;
  virtual Result<std::uint64_t> Uptime() = 0;
  virtual void sendReport(const std::string& url, const ReportData& report) = 0;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
};

/// The host's own readings, the process's HTTP client and a monotonic timer.
class RealHost : public CycleHost {
 public:
  /// The client is made at the first report, with `limits` and the proxy
  /// and certificate variables of that moment, and kept for the life of
  /// the host.
  explicit RealHost(http::Limits limits = {}) : limits_(limits) {}

  Result<std::vector<double>> Percent(std::chrono::nanoseconds interval) override;
  Result<mem::VirtualMemoryStat> VirtualMemory() override;
  Result<disk::UsageStat> Usage(const std::string& path) override;
  Result<std::vector<net::IOCountersStat>> IOCounters(bool pernic) override;
  Result<std::uint64_t> Uptime() override;
  void sendReport(const std::string& url, const ReportData& report) override;
  void Sleep(std::chrono::nanoseconds d) override;

  /// How the latest exchange ended (the cycle itself never looks).
  const http::ExchangeResult& lastDelivery() const { return lastDelivery_; }

 private:
  /// The client, made at the first report with the proxy and certificate
  /// variables of that moment.
  void makeClient();

  const http::Limits limits_;
  bool clientMade_ = false;             // creation is tried once
  std::optional<http::Client> client_;  // empty when libcurl could not make a handle
  http::ExchangeResult lastDelivery_;
};

struct CycleTiming {
  std::chrono::nanoseconds cpuInterval = std::chrono::seconds(1);
  std::chrono::nanoseconds pause = std::chrono::seconds(4);
};

/// One cycle after another. The only state carried between cycles is the
/// pair of previous byte totals.
class ReportCycle {
 public:
  ReportCycle(CycleHost& host, std::string nodeID, std::string serverURL, CycleTiming timing = {})
      : host_(host), nodeID_(std::move(nodeID)), url_(std::move(serverURL)), timing_(timing) {}

  /// Reads, sends and pauses once; returns the record it sent.
  ReportData runOnce();

 private:
  CycleHost& host_;
  const std::string nodeID_;
  const std::string url_;
  const CycleTiming timing_;
  std::uint64_t prevRecv_ = 0;
  std::uint64_t prevSent_ = 0;
};

/// Runs the cycle on the real host and server until the process is killed.
[[noreturn]] void runReportCycle(const std::string& nodeID, const std::string& serverURL,
                                 CycleTiming timing = {}, http::Limits limits = {});

}  // namespace qorva::probe
