/*
 * Compares the path first, from exact matches to the series pattern to the rest of /api, and lets
 * the method choose the action within the matched path.
 */
#include "collector/routes.h"

namespace qorva::collector {

Route route(std::string_view method, std::string_view path) {
  constexpr std::string_view kNodes = "/api/nodes/", kSeries = "/series";
  const bool get = method == "GET" || method == "HEAD";
  Route out;
  if (path == "/report") {
    out.action = method == "POST" ? Action::ingest : Action::post_only;
  } else if (path == "/metrics") {
    out.action = get ? Action::metrics : Action::get_only;
  } else if (path == "/api/nodes") {
    out.action = get ? Action::nodes : Action::get_only;
  } else if (path.size() >= kNodes.size() + kSeries.size() && path.starts_with(kNodes) &&
             path.ends_with(kSeries)) {
    // The length test above keeps prefix and suffix from sharing a slash: "/api/nodes/series" has
    // 17 characters, fewer than 11 + 7.
    out.action = get ? Action::series : Action::get_only;
    if (get) out.node_id = path.substr(kNodes.size(), path.size() - kNodes.size() - kSeries.size());
  } else if (path.starts_with("/api")) {
    out.action = Action::not_found;
  } else {
    out.action = get ? Action::page : Action::page_other;
  }
  return out;
}

}  // namespace qorva::collector
