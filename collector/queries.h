#pragma once
// The answers that read: the query API, /metrics and the fleet page's files.

#include <microhttpd.h>

#include <string>
#include <string_view>

#include "collector/page_files.h"
#include "collector/readers.h"
#include "collector/stats.h"

namespace qorva::collector {

class Queries {
 public:
  Queries(std::string db_url, std::string web_root, Stats& stats)
      : readers_(std::move(db_url)), page_files_(std::move(web_root)), stats_(stats) {}

  MHD_Result nodes(MHD_Connection* c);
  MHD_Result metrics(MHD_Connection* c);
  /// `escaped_id`: the node ID as it stands in the path.
  MHD_Result series(MHD_Connection* c, std::string_view escaped_id);
  /// `url`: the path as sent.
  MHD_Result page(MHD_Connection* c, std::string_view url);
  /// Whether the path names one of the page's files.
  bool isPageFile(std::string_view url) const { return page_files_.find(url).has_value(); }

 private:
  MHD_Result storeTrouble(MHD_Connection* c, const Failure& f);

  Readers readers_;
  PageFiles page_files_;
  Stats& stats_;
};

}  // namespace qorva::collector
