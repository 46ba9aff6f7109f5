/*
 * Checks the parameters of a query and writes its answer as JSON or Prometheus text. For a series,
 * seriesParams() reads the times with parseTime() and settles range, step and tier; seriesJson()
 * then writes those settled values beside the data, so the client sees the step really used.
 * nodesJson() and nodeMetrics() judge age against the now_ms they are given, so the nodes of one
 * answer are compared at the same instant. Times are Unix milliseconds until they are written out,
 * and no state is kept between calls.
 */
#include "collector/api.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace qorva::collector {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void key(Writer& w, const char* name) { w.Key(name); }

// RapidJSON's Double() refuses NaN and infinity and writes nothing, which would leave a key
// without a value; null keeps the document valid.
void number(Writer& w, double v) {
  if (std::isfinite(v)) {
    w.Double(v);
  } else {
    w.Null();
  }
}

// Looks at the first n characters only, so callers can pass the whole rest of a text; a shorter
// one gives false.
bool digits(std::string_view s, std::size_t n) {
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Does no checking: the characters must already have passed digits(), and the two or four that
// callers pass cannot overflow an int.
int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The days of a month (1 to 12) in the proleptic Gregorian calendar.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

const char* tierName(Tier tier) {
  switch (tier) {
    case Tier::raw: return "raw";
    case Tier::minute: return "minute";
    case Tier::hour: return "hour";
  }
  return "raw";
}

}  // namespace

const char* nodeState(std::int64_t last_seen_ms, std::int64_t now_ms) {
  // A last_seen_ms ahead of now_ms gives a negative age and counts as up.
  if (nodeUp(last_seen_ms, now_ms)) return "up";
  if (now_ms - last_seen_ms <= kLateForMs) return "late";
  return "down";
}

std::string formatTime(std::int64_t ms) {
  // Rounds down before 1970 too, so that frac stays within 0 to 999: for -1 ms, (-1 - 999) / 1000
  // is second -1 and frac is -1 + 1000 = 999.
  std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int frac = static_cast<int>(ms - secs * 1000);
  time_t t = static_cast<time_t>(secs);
  tm utc{};
  gmtime_r(&t, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, frac);
  return buf;
}

std::optional<std::int64_t> parseTime(std::string_view s) {
  if (s.empty() || s.size() > 40) return std::nullopt;
  auto fraction = [](std::string_view f, std::int64_t& ms) -> bool {
    // f: the digits after the point
    if (f.empty()) return false;
    // The weight of a digit falls from 100 to 10, 1 and then 0, so digits past the third are
    // checked but add nothing: "6789" gives 600 + 70 + 8 = 678, cut and not rounded.
    int scale = 100;
    ms = 0;
    for (char c : f) {
      if (c < '0' || c > '9') return false;
      ms += (c - '0') * scale;
      scale /= 10;
    }
    return true;
  };
  // A dash after the first character marks a date. The search skips position 0 so that "-5" lands
  // in the number branch, which refuses it.
  if (s.find('-', 1) == std::string_view::npos) {
    // Unix seconds.
    std::string_view whole = s.substr(0, s.find('.'));
    std::int64_t secs = 0;
    auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), secs);
    // from_chars() reports a number too large for 64 bits in ec and stops early at a stray
    // character, so "12x" fails on end.
    if (ec != std::errc() || end != whole.data() + whole.size() || whole.empty() ||
        whole[0] == '-') {
      return std::nullopt;
    }
    if (secs > 253'402'300'799) return std::nullopt;  // after 9999-12-31
    std::int64_t ms = 0;
    if (whole.size() < s.size() && !fraction(s.substr(whole.size() + 1), ms)) return std::nullopt;
    return secs * 1000 + ms;
  }
  // YYYY-MM-DDTHH:MM:SS[.fff](Z|+HH:MM|-HH:MM)
  if (s.size() < 20 || !digits(s, 4) || s[4] != '-' || !digits(s.substr(5), 2) || s[7] != '-' ||
      !digits(s.substr(8), 2) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s.substr(11), 2) || s[13] != ':' || !digits(s.substr(14), 2) || s[16] != ':' ||
      !digits(s.substr(17), 2)) {
    return std::nullopt;
  }
  tm t{};
  t.tm_year = num(s.substr(0, 4)) - 1900;
  t.tm_mon = num(s.substr(5, 2)) - 1;
  t.tm_mday = num(s.substr(8, 2));
  t.tm_hour = num(s.substr(11, 2));
  t.tm_min = num(s.substr(14, 2));
  t.tm_sec = num(s.substr(17, 2));
  // A day the month does not have is refused: timegm() would roll it into
  // the next month.
  if (t.tm_mon > 11 || t.tm_mon < 0 || t.tm_mday < 1 ||
      t.tm_mday > daysInMonth(t.tm_year + 1900, t.tm_mon + 1) || t.tm_hour > 23 || t.tm_min > 59 ||
      t.tm_sec > 60) {
    return std::nullopt;
  }
  std::string_view rest = s.substr(19);
  std::int64_t ms = 0;
  if (!rest.empty() && rest[0] == '.') {
    std::size_t end = 1;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    if (end > 10 || !fraction(rest.substr(1, end - 1), ms)) return std::nullopt;
    rest = rest.substr(end);
  }
  std::int64_t offset_ms = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(rest.substr(1), 2) &&
             rest[3] == ':' && digits(rest.substr(4), 2) && num(rest.substr(1, 2)) < 24 &&
             num(rest.substr(4, 2)) < 60) {
    // The offset is how far local time runs ahead of UTC, hence the subtraction at the end:
    // 03:04:05+01:00 loses 3,600,000 ms and becomes 02:04:05Z.
    offset_ms = (num(rest.substr(1, 2)) * 60 + num(rest.substr(4, 2))) * 60'000;
    if (rest[0] == '-') offset_ms = -offset_ms;
  } else {
    return std::nullopt;
  }
  time_t secs = timegm(&t);
  // timegm() returns -1 on failure but also for 1969-12-31T23:59:59Z, so -1 is accepted when the
  // year field is 69.
  if (secs == static_cast<time_t>(-1) && t.tm_year != 69) return std::nullopt;
  return static_cast<std::int64_t>(secs) * 1000 + ms - offset_ms;
}

std::string nodesJson(const std::vector<NodeRow>& nodes, std::int64_t now_ms) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartArray();
  for (const NodeRow& n : nodes) {
    w.StartObject();
    key(w, "node_id");
    w.String(n.last.node_id.data(), static_cast<rapidjson::SizeType>(n.last.node_id.size()));
    key(w, "state");
    w.String(nodeState(n.last_seen_ms, now_ms));
    key(w, "last_seen");
    w.String(formatTime(n.last_seen_ms).c_str());
    key(w, "address");
    w.String(n.address.data(), static_cast<rapidjson::SizeType>(n.address.size()));
    key(w, "cpu_usage");
    number(w, n.last.cpu_usage);
    key(w, "mem_usage");
    number(w, n.last.mem_usage);
    key(w, "disk_usage");
    number(w, n.last.disk_usage);
    key(w, "net_in");
    w.Uint64(n.last.net_in);
    key(w, "net_out");
    w.Uint64(n.last.net_out);
    key(w, "uptime");
    w.Uint64(n.last.uptime);
    w.EndObject();
  }
  w.EndArray();
  return std::string(buf.GetString(), buf.GetSize());
}

Result<SeriesParams> seriesParams(std::optional<std::string_view> from,
                                  std::optional<std::string_view> to,
                                  std::optional<std::string_view> step, std::int64_t now_ms) {
  Result<SeriesParams> out;
  SeriesParams& p = out.value;
  p.to_ms = now_ms;
  if (to) {
    auto v = parseTime(*to);
    if (!v) {
      out.failure.message = "to: expected RFC 3339 time or Unix seconds";
      return out;
    }
    p.to_ms = *v;
  }
  // The default start hangs on the chosen end and not on now, so a request with only `to` gets the
  // hour before it.
  p.from_ms = p.to_ms - 3'600'000;
  if (from) {
    auto v = parseTime(*from);
    if (!v) {
      out.failure.message = "from: expected RFC 3339 time or Unix seconds";
      return out;
    }
    p.from_ms = *v;
  }
  if (p.from_ms >= p.to_ms) {
    out.failure.message = "from must be before to";
    return out;
  }
  std::int64_t range = p.to_ms - p.from_ms;
  std::int64_t step_s = 0;
  if (step) {
    std::string_view s = *step;
    std::int64_t ms = 0;
    // A text ending in a digit is bare seconds; otherwise its last character is the unit. Bad
    // forms end with ms at 0 or -1 and share one message: "-5" fails because an unsigned parse
    // takes no minus, "5x" because its unit is 0.
    if (!s.empty() && s.back() >= '0' && s.back() <= '9') {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      ms = (ec == std::errc() && end == s.data() + s.size() && n <= 1'000'000'000)
               ? static_cast<std::int64_t>(n) * 1000
               : -1;
    } else {
      std::uint64_t n = 0;
      std::string_view digits_part = s.substr(0, s.empty() ? 0 : s.size() - 1);
      auto [end, ec] =
          std::from_chars(digits_part.data(), digits_part.data() + digits_part.size(), n);
      std::int64_t unit = s.empty()         ? 0
                          : s.back() == 's' ? 1000
                          : s.back() == 'm' ? 60'000
                          : s.back() == 'h' ? 3'600'000
                          : s.back() == 'd' ? 86'400'000
                                            : 0;
      // The cap on n keeps the product within 64 bits: 100,000,000 days are 8.64e15 ms.
      ms = (unit && ec == std::errc() && end == digits_part.data() + digits_part.size() &&
            !digits_part.empty() && n <= 100'000'000)
               ? static_cast<std::int64_t>(n) * unit
               : -1;
    }
    if (ms <= 0) {
      out.failure.message = "step: expected a positive number of seconds (or 30s, 5m, 1h, 1d)";
      return out;
    }
    step_s = ms / 1000;
  } else {
    // Rounds up to whole seconds: an hour gives 3,600,000 / 720 = 5,000 ms, and (5,000 + 999) /
    // 1000 = 5 s.
    step_s = (range / 720 + 999) / 1000;
  }
  // The default for a range under 720 ms comes out as 0, which would be a division by zero below.
  if (step_s < 1) step_s = 1;
  // At most kMaxPoints points: the step is raised when needed.
  std::int64_t min_step_s = (range + kMaxPoints * 1000 - 1) / (kMaxPoints * 1000);
  // A year is 31,536,000 s, so its least step is 3,153.6 s, rounded up to 3,154; a requested 1 s
  // becomes that.
  if (step_s < min_step_s) step_s = min_step_s;
  p.step_ms = step_s * 1000;
  // The second modulo keeps the remainder from being negative before 1970: with a 5,000 ms step,
  // -1 gives 4,999 and from moves back to -5,000. Moving back lengthens the range, so the number
  // of points is checked again afterwards.
  p.from_ms -= ((p.from_ms % p.step_ms) + p.step_ms) % p.step_ms;
  while ((p.to_ms - p.from_ms + p.step_ms - 1) / p.step_ms > kMaxPoints) p.step_ms += 1000;
  // Chosen from the final step and not the requested one: 1 s over a year, raised to 3,154 s,
  // reads the minute tier.
  p.tier = p.step_ms < 60'000 ? Tier::raw : p.step_ms < 3'600'000 ? Tier::minute : Tier::hour;
  return out;
}

std::string seriesJson(std::string_view node_id, const SeriesParams& params, const Series& series) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  key(w, "node_id");
  w.String(node_id.data(), static_cast<rapidjson::SizeType>(node_id.size()));
  key(w, "from");
  w.String(formatTime(params.from_ms).c_str());
  key(w, "to");
  w.String(formatTime(params.to_ms).c_str());
  key(w, "step");
  w.Int64(params.step_ms / 1000);
  key(w, "tier");
  w.String(tierName(params.tier));
  key(w, "t");
  w.StartArray();
  for (std::int64_t t : series.t) w.Int64(t / 1000);
  w.EndArray();
  // The order matters: series.max is read by the same index further down, so its entries must
  // follow this table.
  const std::pair<const char*, const std::vector<std::optional<double>>*> columns[] = {
      {"cpu_usage", &series.cpu_usage},   {"mem_usage", &series.mem_usage},
      {"disk_usage", &series.disk_usage}, {"net_in", &series.net_in},
      {"net_out", &series.net_out},       {"uptime", &series.uptime}};
  auto array = [&](const std::vector<std::optional<double>>& column) {
    w.StartArray();
    for (const std::optional<double>& v : column) {
      if (v) {
        number(w, *v);
      } else {
        // An empty value is written as null and not left out, so the values after it keep their
        // place in the array.
        w.Null();
      }
    }
    w.EndArray();
  };
  for (auto [name, column] : columns) {
    key(w, name);
    array(*column);
  }
  // Each step's highest values, under the same names.
  key(w, "max");
  w.StartObject();
  for (std::size_t i = 0; i < std::size(columns); ++i) {
    key(w, columns[i].first);
    array(series.max[i]);
  }
  w.EndObject();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

// Goes character by character so that an added backslash is not escaped again; other bytes pass
// unchanged, since the format asks for these three only.
std::string escapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string nodeMetrics(const std::vector<NodeRow>& nodes, std::int64_t now_ms) {
  struct Gauge {
    const char* name;
    const char* help;
  };
  const Gauge gauges[] = {
      {"qorva_node_up", "1 when the node's last report is at most 15 s old, else 0."},
      {"qorva_node_cpu_usage_percent", "CPU busy percentage in the node's last report."},
      {"qorva_node_mem_usage_percent", "Memory used percentage in the node's last report."},
      {"qorva_node_disk_usage_percent",
       "Root file system used percentage in the node's last report."},
      {"qorva_node_net_in_bytes_per_second", "Network receive rate in the node's last report."},
      {"qorva_node_net_out_bytes_per_second", "Network send rate in the node's last report."},
      {"qorva_node_uptime_seconds", "Uptime in the node's last report."},
  };
  std::vector<std::string> labels;
  labels.reserve(nodes.size());
  for (const NodeRow& n : nodes)
    labels.push_back("{node_id=\"" + escapeLabel(n.last.node_id) + "\"} ");
  std::string out;
  char value[64];
  // Gauges are the outer loop because the format wants the samples of one metric together, under a
  // single HELP and TYPE.
  for (std::size_t g = 0; g < std::size(gauges); ++g) {
    out += "# HELP ";
    out += gauges[g].name;
    out += ' ';
    out += gauges[g].help;
    out += "\n# TYPE ";
    out += gauges[g].name;
    out += " gauge\n";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const NodeRow& n = nodes[i];
      // g is the position in gauges, so the cases must follow that table's order; a gauge added
      // without its own case would print the uptime.
      switch (g) {
        case 0:
          std::snprintf(value, sizeof value, "%d", nodeUp(n.last_seen_ms, now_ms) ? 1 : 0);
          break;
        // to_chars() writes the shortest text that reads back as the same double, with a decimal
        // point whatever the locale. It adds no terminator, so one is stored at ptr, and the -1
        // keeps a byte free for it.
        case 1: *std::to_chars(value, value + sizeof value - 1, n.last.cpu_usage).ptr = 0; break;
        case 2: *std::to_chars(value, value + sizeof value - 1, n.last.mem_usage).ptr = 0; break;
        case 3: *std::to_chars(value, value + sizeof value - 1, n.last.disk_usage).ptr = 0; break;
        case 4:
          std::snprintf(value, sizeof value, "%llu",
                        static_cast<unsigned long long>(n.last.net_in));
          break;
        case 5:
          std::snprintf(value, sizeof value, "%llu",
                        static_cast<unsigned long long>(n.last.net_out));
          break;
        default:
          std::snprintf(value, sizeof value, "%llu",
                        static_cast<unsigned long long>(n.last.uptime));
          break;
      }
      out += gauges[g].name;
      out += labels[i];
      out += value;
      out += '\n';
    }
  }
  return out;
}

}  // namespace qorva::collector
