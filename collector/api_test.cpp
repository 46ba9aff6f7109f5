/*
 * Pins down the query answers at their limits: ages on both sides of 15 s and 60 s, calendar
 * dates, step sizes, and the JSON and metrics text. The functions are called directly with fixed
 * times, so no result depends on the clock. Time and step checks run from tables, so a new case
 * there is usually one more row.
 */
#include "collector/api.h"

#include <gtest/gtest.h>

#include <string>

namespace qorva::collector {
namespace {

constexpr std::int64_t kT = 1'797'473'045'678;  // 2026-12-17T02:04:05.678Z

// Both limits are inclusive: an age of 15,000 ms is still up and 60,000 ms still late, and one
// more millisecond changes the state.
TEST(NodeState, BoundsInSeconds) {
  EXPECT_STREQ(nodeState(kT, kT), "up");
  EXPECT_STREQ(nodeState(kT, kT + 15'000), "up");
  EXPECT_STREQ(nodeState(kT, kT + 15'001), "late");
  EXPECT_STREQ(nodeState(kT, kT + 60'000), "late");
  EXPECT_STREQ(nodeState(kT, kT + 60'001), "down");
}

TEST(Time, FormatsRfc3339WithMilliseconds) {
  EXPECT_EQ(formatTime(kT), "2026-12-17T02:04:05.678Z");
  EXPECT_EQ(formatTime(0), "1970-01-01T00:00:00.000Z");
}

// A day the month does not have is refused, never rolled into another
// month; so is month 0. February has 29 days in years divisible by 4,
// except centuries not divisible by 400. The day is the one written, before
// the offset.
TEST(Time, RefusesDaysTheMonthDoesNotHave) {
  struct Case {
    const char* date;
    bool valid;
  };
  const Case cases[] = {
      {"2026-01-31", true},  {"2026-02-28", true},  {"2026-02-29", false}, {"2026-02-31", false},
      {"2026-03-31", true},  {"2026-04-30", true},  {"2026-04-31", false}, {"2026-06-31", false},
      {"2026-09-31", false}, {"2026-11-31", false}, {"2026-12-31", true},  {"2026-07-31", true},
      {"2026-08-31", true},  {"2026-01-00", false}, {"2026-01-32", false}, {"2028-02-29", true},
      {"2028-02-30", false}, {"2100-02-29", false}, {"2000-02-29", true},  {"1900-02-29", false},
      {"2024-02-29", true},  {"2026-00-10", false}, {"2026-13-01", false},
  };
  for (const Case& c : cases) {
    for (const char* time : {"T00:00:00Z", "T23:59:59.999+14:00", "T00:00:00-01:00"}) {
      std::string text = std::string(c.date) + time;
      EXPECT_EQ(parseTime(text).has_value(), c.valid) << text;
    }
  }
  // Valid days are the days they name: 2028-02-29 is the day after the 28th.
  EXPECT_EQ(*parseTime("2028-02-29T00:00:00Z") - *parseTime("2028-02-28T00:00:00Z"), 86'400'000);
  EXPECT_EQ(*parseTime("2028-03-01T00:00:00Z") - *parseTime("2028-02-29T00:00:00Z"), 86'400'000);
  // An absolute value anchors the differences above, which would still hold if both results were
  // off by the same amount.
  EXPECT_EQ(parseTime("2000-02-29T00:00:00Z"), 951'782'400'000);
  // An offset may carry a valid day into another month.
  EXPECT_EQ(parseTime("2026-02-28T23:30:00-01:00"), parseTime("2026-03-01T00:30:00Z"));
}

TEST(Time, ParsesRfc3339AndUnixSeconds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // Similar rows fail for different reasons: "2026-12-17" has a dash, so it is read as a date, but
  // is too short; "+0100" lacks the colon; the long run of nines overflows 64 bits. The fourth
  // decimal of .6789 is dropped, so that row gives kT itself.
  const Case cases[] = {
      {"2026-12-17T02:04:05.678Z", kT},
      {"2026-12-17T02:04:05.6789Z", kT + 0},
      {"2026-12-17t02:04:05.678z", kT},
      {"2026-12-17T03:04:05.678+01:00", kT},
      {"2026-12-17T01:34:05.678-00:30", kT},
      {"2026-12-17T02:04:05Z", kT - 678},
      {"1797473045", kT - 678},
      {"1797473045.678", kT},
      {"0", 0},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"12x", std::nullopt},
      {"2026-12-17", std::nullopt},
      {"2026-12-17T03:10:45", std::nullopt},
      {"2026-13-17T03:10:45Z", std::nullopt},
      {"2026-12-17T24:10:45Z", std::nullopt},
      {"2026-12-17T03:10:45+0100", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseTime(c.text), c.ms) << c.text;
}

TEST(SeriesParams, StepTierAndThePointLimit) {
  // A multiple of 5 s, so aligning the default range moves nothing and it holds exactly 3,600 / 5
  // = 720 points.
  const std::int64_t now = 1'797'473'040'000;
  struct Case {
    std::optional<std::string_view> from, to, step;
    std::int64_t step_ms;
    Tier tier;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 5'000, Tier::raw},  // last hour, 720 points
      {"1797400000", "1797473040", "10", 10'000, Tier::raw},
      {"1797400000", "1797473040", "5m", 300'000, Tier::minute},
      {"1797400000", "1797473040", "1h", 3'600'000, Tier::hour},
      // A year at a 1-second step: raised so that at most 10,000 points remain.
      {"1765937040", "1797473040", "1", 3'154'000, Tier::minute},
  };
  for (const Case& c : cases) {
    auto p = seriesParams(c.from, c.to, c.step, now);
    // ASSERT ends the test here, since the value of a failed result means nothing to the checks
    // below.
    ASSERT_TRUE(p.ok()) << p.failure.message;
    EXPECT_EQ(p.value.step_ms, c.step_ms);
    EXPECT_EQ(p.value.tier, c.tier);
    EXPECT_EQ(p.value.from_ms % p.value.step_ms, 0);
    // Rounds up, so a last partial step counts as a point. The year row lands right on the limit:
    // aligning to 3,154 s moves from back by 2,978 s, which makes 10,000 points.
    EXPECT_LE((p.value.to_ms - p.value.from_ms + p.value.step_ms - 1) / p.value.step_ms, 10'000);
  }
  // Each row is from, to and step. The third has valid times in the wrong order, and the last
  // shows that an empty step is refused, not taken as absent.
  const std::optional<std::string_view> bad[][3] = {
      {"yesterday", std::nullopt, std::nullopt},  {std::nullopt, "soon", std::nullopt},
      {"1797473040", "1797400000", std::nullopt}, {std::nullopt, std::nullopt, "0"},
      {std::nullopt, std::nullopt, "-5"},         {std::nullopt, std::nullopt, "5x"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& b : bad) EXPECT_FALSE(seriesParams(b[0], b[1], b[2], now).ok());
}

TEST(Json, NodesEscapeTextAndKeepUnsignedExact) {
  NodeRow row;
  row.last.node_id = "a\"<b>\n";
  row.last_seen_ms = kT;
  row.address = "::1";
  row.last.cpu_usage = 12.5;
  // The largest 64-bit value: passed through a double it would come out as 18446744073709551616.
  row.last.net_in = 18446744073709551615ull;
  // 20 s after the report lies between the two limits, hence "late" below.
  std::string json = nodesJson({row}, kT + 20'000);
  // In a raw string \n is a backslash and an n, which is the escaped form expected; < and > stay
  // as they are.
  EXPECT_EQ(
      json,
      R"([{"node_id":"a\"<b>\n","state":"late","last_seen":"2026-12-17T02:04:05.678Z","address":"::1",)"
      R"("cpu_usage":12.5,"mem_usage":0.0,"disk_usage":0.0,"net_in":18446744073709551615,"net_out":0,)"
      R"("uptime":0}])");
}

TEST(Metrics, LabelsEscapedAndUpByAge) {
  EXPECT_EQ(escapeLabel("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  NodeRow fresh, stale;
  fresh.last.node_id = "x\"y";
  fresh.last_seen_ms = kT;
  // 40.1 has no exact double and would print as 40.100000000000001 with 17 digits, so the check
  // below holds only for the shortest form.
  fresh.last.cpu_usage = 40.1;
  stale.last.node_id = "z";
  // 16 s old, just past the 15 s limit, so its up gauge must be 0.
  stale.last_seen_ms = kT - 16'000;
  std::string text = nodeMetrics({fresh, stale}, kT);
  EXPECT_NE(text.find("qorva_node_up{node_id=\"x\\\"y\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("qorva_node_up{node_id=\"z\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("qorva_node_cpu_usage_percent{node_id=\"x\\\"y\"} 40.1\n"),
            std::string::npos);
  EXPECT_NE(text.find("# TYPE qorva_node_uptime_seconds gauge\n"), std::string::npos);
}

}  // namespace
}  // namespace qorva::collector
