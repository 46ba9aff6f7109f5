#pragma once
// The answers that read: the query API, /metrics and the fleet page's files.
// What a read asks is taken from its request on the server's thread; its
// answer is built on a query worker (QueryPool) and sent from the server's
// thread again.

#include <microhttpd.h>

#include <optional>
#include <string>
#include <string_view>

#include "collector/answer.h"
#include "collector/page_files.h"
#include "collector/readers.h"
#include "collector/routes.h"
#include "collector/stats.h"

namespace qorva::collector {

/// A read, as its request asked it.
struct Read {
  Action action = Action::not_found;  // nodes, series, metrics or page
  /// page: the path as sent; series: the node ID as it stands in the path.
  std::string path;
  /// series: the arguments from, to and step, decoded ("\x01" when they do
  /// not decode).
  std::optional<std::string> from, to, step;
};

class Queries {
 public:
  Queries(std::string web_root, Stats& stats) : page_files_(std::move(web_root)), stats_(stats) {}

  /// What the request on `c` asks (on the connection's thread).
  static Read take(MHD_Connection* c, const Route& route, std::string_view url);

  /// The answer to `read`, from the store through `readers` or from the
  /// page's files. Its size grows with the nodes stored (/metrics: about
  /// 400 bytes a node), held whole until sent.
  Reply answer(const Read& read, Readers& readers);

  /// Whether the path names one of the page's files.
  bool isPageFile(std::string_view url) const { return page_files_.find(url).has_value(); }

 private:
  Reply nodes(Readers& readers);
  Reply metrics(Readers& readers);
  Reply series(const Read& read, Readers& readers);
  Reply page(std::string_view url);

  PageFiles page_files_;
  Stats& stats_;
};

}  // namespace qorva::collector
