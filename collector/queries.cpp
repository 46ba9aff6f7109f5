/*
 * Turns a request into a self-contained Read, and a Read into a Reply. take() copies out of the
 * connection what the answer will need, since answer() is given no connection; answer() then picks
 * the builder for the action. The builders that use the store go through Readers::query and answer
 * 503 when it fails, while the page builder reads files and counts its misses in the shared stats.
 */
#include "collector/queries.h"

#include "base/file.h"
#include "base/percent.h"
#include "collector/api.h"
#include "collector/clock.h"
#include "collector/report.h"

namespace qorva::collector {
namespace {

Reply storeTrouble(const Failure& f) {
  return replyLine(MHD_HTTP_SERVICE_UNAVAILABLE, "store unavailable: " + f.message);
}

}  // namespace

Read Queries::take(MHD_Connection* c, const Route& route, std::string_view url) {
  Read read;
  read.action = route.action;
  if (route.action == Action::page) read.path = url;
  if (route.action != Action::series) return read;
  read.path = route.node_id;
  auto arg = [&](const char* name) -> std::optional<std::string> {
    const char* v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
    if (v == nullptr) return std::nullopt;
    // A malformed argument must stay distinct from one not given: nullopt here would make it look
    // absent.
    return percentDecode(v).value_or(std::string("\x01"));
  };
  read.from = arg("from");
  read.to = arg("to");
  read.step = arg("step");
  return read;
}

Reply Queries::answer(const Read& read, Readers& readers) {
  switch (read.action) {
    case Action::nodes: return nodes(readers);
    case Action::series: return series(read, readers);
    case Action::metrics: return metrics(readers);
    case Action::page: return page(read.path);
    default: return replyLine(MHD_HTTP_NOT_FOUND, "no such path");
  }
}

Reply Queries::nodes(Readers& readers) {
  auto rows = readers.query([](Store& store) { return store.nodes(); });
  if (!rows.ok()) return storeTrouble(rows.failure);
  return {MHD_HTTP_OK, nodesJson(rows.value, nowMs()), "application/json", {}};
}

Reply Queries::metrics(Readers& readers) {
  auto rows = readers.query([](Store& store) { return store.nodes(); });
  if (!rows.ok()) return storeTrouble(rows.failure);
  std::string body = nodeMetrics(rows.value, nowMs());
  rows.value = {};  // the rows are not needed past here: freed before the rest is added
  body += stats_.exposition();
  return {MHD_HTTP_OK, std::move(body), "text/plain; version=0.0.4; charset=utf-8", {}};
}

Reply Queries::series(const Read& read, Readers& readers) {
  // The bounds match those parseReport sets on a node ID and apply to the decoded bytes: 128
  // two-byte characters, each sent as six such as %C3%A9, take 768 characters of path but just
  // reach the limit of 256.
  std::optional<std::string> id = percentDecode(read.path);
  if (!id || id->empty() || id->size() > 256 || !validUtf8(*id)) {
    return replyLine(MHD_HTTP_BAD_REQUEST, "bad node ID in the path");
  }
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  Result<SeriesParams> params =
      seriesParams(view(read.from), view(read.to), view(read.step), nowMs());
  if (!params.ok()) return replyLine(MHD_HTTP_BAD_REQUEST, params.failure.message);
  SeriesQuery q{*id, params.value.from_ms, params.value.to_ms, params.value.step_ms,
                params.value.tier};
  // Readers::query may run this lambda a second time on a new connection, so `q` is only referred
  // to, not moved from.
  auto result = readers.query([&q](Store& store) { return store.series(q); });
  if (!result.ok()) return storeTrouble(result.failure);
  if (!result.value) return replyLine(MHD_HTTP_NOT_FOUND, "no such node");
  return {MHD_HTTP_OK, seriesJson(*id, params.value, *result.value), "application/json", {}};
}

Reply Queries::page(std::string_view url) {
  if (!page_files_.installed()) {
    stats_.reject(Reject::not_found);
    return replyLine(MHD_HTTP_NOT_FOUND,
                     "the fleet page is not installed (no directory " + page_files_.given() + ")");
  }
  std::optional<std::string> file = page_files_.find(url);
  // Without a file `body` is never filled, so `file` has to be tested before it. A file that is
  // found but cannot be read gets the same 404 as a missing one.
  Result<std::string> body;
  if (file) body = readFile(*file);
  if (!file || !body.ok()) {
    stats_.reject(Reject::not_found);
    return replyLine(MHD_HTTP_NOT_FOUND, "no such file");
  }
  // The path "/" carries no file name to take a type from, so it is typed as index.html.
  std::string_view name = url == "/" ? std::string_view("index.html") : url;
  return {MHD_HTTP_OK, std::move(body.value), PageFiles::contentType(name), {}};
}

}  // namespace qorva::collector
