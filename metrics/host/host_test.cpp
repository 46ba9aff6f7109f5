/*
 * Checks the conversion on hand-filled records, then holds Uptime against a direct ::sysinfo call
 * made just before it.
 */
#include "metrics/host/host.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace qorva::host {
namespace {

TEST(UptimeFromSysinfo, SecondsUnaltered) {
  struct Case {
    long uptime;
    std::uint64_t want;
  };
  const Case cases[] = {
      {259200, 259200},  // three days
      {0, 0},
      {-1, UINT64_MAX},  // taken bit for bit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uptime);
    struct sysinfo info {};
    info.uptime = c.uptime;
    // Other fields get values too, so a result read from the wrong one would differ.
    info.loads[0] = 12345;
    info.totalram = 99;
    EXPECT_EQ(uptimeFromSysinfo(info), c.want);
  }
}

TEST(Uptime, AsksTheKernelEachCall) {
  struct sysinfo info {};
  ASSERT_EQ(::sysinfo(&info), 0);
  const Result<std::uint64_t> first = Uptime();
  ASSERT_TRUE(first.ok()) << first.failure.message;
  EXPECT_GE(first.value, static_cast<std::uint64_t>(info.uptime));
  EXPECT_LE(first.value, static_cast<std::uint64_t>(info.uptime) + 5);
  // Uptime counts whole seconds, so waiting longer than one must raise it; a remembered first
  // answer would fail the last check.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const Result<std::uint64_t> second = Uptime();
  ASSERT_TRUE(second.ok());
  EXPECT_GT(second.value, first.value);
}

}  // namespace
}  // namespace qorva::host
