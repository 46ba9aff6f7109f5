#include "collector/queries.h"

#include "base/file.h"
#include "base/percent.h"
#include "collector/answer.h"
#include "collector/api.h"
#include "collector/clock.h"
#include "collector/report.h"

namespace qorva::collector {

MHD_Result Queries::storeTrouble(MHD_Connection* c, const Failure& f) {
  return answerLine(c, MHD_HTTP_SERVICE_UNAVAILABLE, "store unavailable: " + f.message);
}

MHD_Result Queries::nodes(MHD_Connection* c) {
  auto rows = readers_.query([](Store& store) { return store.nodes(); });
  if (!rows.ok()) return storeTrouble(c, rows.failure);
  return answer(c, MHD_HTTP_OK, nodesJson(rows.value, nowMs()), "application/json");
}

MHD_Result Queries::metrics(MHD_Connection* c) {
  auto rows = readers_.query([](Store& store) { return store.nodes(); });
  if (!rows.ok()) return storeTrouble(c, rows.failure);
  std::string body = nodeMetrics(rows.value, nowMs()) + stats_.exposition();
  return answer(c, MHD_HTTP_OK, body, "text/plain; version=0.0.4; charset=utf-8");
}

MHD_Result Queries::series(MHD_Connection* c, std::string_view escaped_id) {
  std::optional<std::string> id = percentDecode(escaped_id);
  if (!id || id->empty() || id->size() > 256 || !validUtf8(*id)) {
    return answerLine(c, MHD_HTTP_BAD_REQUEST, "bad node ID in the path");
  }
  auto arg = [&](const char* name) -> std::optional<std::string> {
    const char* v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
    if (v == nullptr) return std::nullopt;
    return percentDecode(v).value_or(std::string("\x01"));
  };
  auto from = arg("from"), to = arg("to"), step = arg("step");
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  Result<SeriesParams> params = seriesParams(view(from), view(to), view(step), nowMs());
  if (!params.ok()) return answerLine(c, MHD_HTTP_BAD_REQUEST, params.failure.message);
  SeriesQuery q{*id, params.value.from_ms, params.value.to_ms, params.value.step_ms,
                params.value.tier};
  auto result = readers_.query([&q](Store& store) { return store.series(q); });
  if (!result.ok()) return storeTrouble(c, result.failure);
  if (!result.value) return answerLine(c, MHD_HTTP_NOT_FOUND, "no such node");
  return answer(c, MHD_HTTP_OK, seriesJson(*id, params.value, *result.value), "application/json");
}

MHD_Result Queries::page(MHD_Connection* c, std::string_view url) {
  if (!page_files_.installed()) {
    stats_.reject(Reject::not_found);
    return answerLine(c, MHD_HTTP_NOT_FOUND,
                      "the fleet page is not installed (no directory " + page_files_.given() + ")");
  }
  std::optional<std::string> file = page_files_.find(url);
  Result<std::string> body;
  if (file) body = readFile(*file);
  if (!file || !body.ok()) {
    stats_.reject(Reject::not_found);
    return answerLine(c, MHD_HTTP_NOT_FOUND, "no such file");
  }
  std::string_view name = url == "/" ? std::string_view("index.html") : url;
  return answer(c, MHD_HTTP_OK, body.value, PageFiles::contentType(name));
}

}  // namespace qorva::collector
