#pragma once
// The query answers: JSON for /api/nodes and the series, the Prometheus
// text exposition for /metrics, and the parsing of their parameters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/store.h"

namespace qorva::collector {

/// A node is "up" while its last report is at most 15 s old, "late" up to
/// 60 s, and "down" after that.
inline constexpr std::int64_t kUpForMs = 15'000, kLateForMs = 60'000;

/// A node's state as of `now_ms`: "up", "late" or "down".
const char* nodeState(std::int64_t last_seen_ms, std::int64_t now_ms);

/// Whether a node is "up" as of `now_ms`.
inline bool nodeUp(std::int64_t last_seen_ms, std::int64_t now_ms) {
  return now_ms - last_seen_ms <= kUpForMs;
}

/// RFC 3339 UTC with milliseconds: "2026-12-17T03:04:05.678Z".
std::string formatTime(std::int64_t ms);

/// RFC 3339 ("2026-12-17T03:04:05Z", fraction and offset optional) or Unix
/// seconds (digits, optional fraction) in Unix milliseconds; nullopt for a
/// date the calendar does not have ("2026-02-29", "2026-04-31").
std::optional<std::int64_t> parseTime(std::string_view text);

std::string nodesJson(const std::vector<NodeRow>& nodes, std::int64_t now_ms);

/// The parameters of a series request, checked: the step is whole seconds,
/// raised so that there are at most 10,000 points; `from` is aligned down to
/// a multiple of the step; the tier follows the step.
struct SeriesParams {
  std::int64_t from_ms = 0, to_ms = 0, step_ms = 0;
  Tier tier = Tier::raw;
};
/// Absent texts are nullopt. Defaults: to = now, from = to - 1 h, step so
/// that about 720 points cover the range. Failure: one line for the 400.
Result<SeriesParams> seriesParams(std::optional<std::string_view> from,
                                  std::optional<std::string_view> to,
                                  std::optional<std::string_view> step, std::int64_t now_ms);

inline constexpr std::int64_t kMaxPoints = 10'000;

std::string seriesJson(std::string_view node_id, const SeriesParams& params, const Series& series);

/// A label value escaped for the text exposition format.
std::string escapeLabel(std::string_view value);

/// The per-node gauges.
std::string nodeMetrics(const std::vector<NodeRow>& nodes, std::int64_t now_ms);

}  // namespace qorva::collector
