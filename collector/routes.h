#pragma once
// Which handler answers a request: a pure function of its method and path,
// so that every route is checked in a table, without a socket.

#include <string_view>

namespace qorva::collector {

enum class Action {
  ingest,      // POST /report
  nodes,       // GET /api/nodes
  series,      // GET /api/nodes/ID/series
  metrics,     // GET /metrics
  page,        // GET a file of the fleet page
  page_other,  // another method on a page path: 405 when the file exists, else 404
  not_found,   // 404
  post_only,   // 405 "use POST"
  get_only,    // 405 "use GET"
};

struct Route {
  Action action = Action::not_found;
  /// For Action::series: the node ID as it stands in the path, still
  /// percent-encoded (an escaped '/' belongs to the ID).
  std::string_view node_id;
};

/// The route of a request. `path` is the path as sent, without the query and
/// undecoded; HEAD is answered as GET.
Route route(std::string_view method, std::string_view path);

}  // namespace qorva::collector
