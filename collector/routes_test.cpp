/*
 * Runs route() over a table of methods and paths and compares both the action and the node ID it
 * returns.
 */
#include "collector/routes.h"

#include <gtest/gtest.h>

namespace qorva::collector {
namespace {

TEST(Route, Table) {
  struct Case {
    const char* method;
    const char* path;
    Action action;
    // Rows that leave this out still assert that no ID comes back, including series paths refused
    // for their method.
    const char* node_id = "";
  };
  // The near misses fix the edges of each pattern: a trailing slash makes "/report/" a page path
  // but "/api/nodes/" not found, an empty ID still counts as a series, and a lowercase "get" is
  // refused because methods are compared case-sensitively.
  const Case cases[] = {
      {"POST", "/report", Action::ingest},
      {"GET", "/report", Action::post_only},
      {"PUT", "/report", Action::post_only},
      {"POST", "/report/", Action::page_other},
      {"GET", "/api/nodes", Action::nodes},
      {"HEAD", "/api/nodes", Action::nodes},
      {"POST", "/api/nodes", Action::get_only},
      {"GET", "/api/nodes/", Action::not_found},
      {"GET", "/api/nodes/web-1/series", Action::series, "web-1"},
      {"HEAD", "/api/nodes/web-1/series", Action::series, "web-1"},
      {"DELETE", "/api/nodes/web-1/series", Action::get_only},
      // The ID stays escaped: an escaped '/' belongs to it.
      {"GET", "/api/nodes/a%2Fb/series", Action::series, "a%2Fb"},
      {"GET", "/api/nodes/a/b/series", Action::series, "a/b"},
      {"GET", "/api/nodes//series", Action::series, ""},
      {"GET", "/api/nodes/series", Action::not_found},
      {"GET", "/api/nodes/web-1", Action::not_found},
      {"GET", "/api/nodes/web-1/series/", Action::not_found},
      {"GET", "/api", Action::not_found},
      {"POST", "/api/other", Action::not_found},
      {"GET", "/metrics", Action::metrics},
      {"POST", "/metrics", Action::get_only},
      {"GET", "/metrics/", Action::page},
      {"GET", "/", Action::page},
      {"GET", "/app.js", Action::page},
      {"HEAD", "/style.css", Action::page},
      {"POST", "/", Action::page_other},
      {"OPTIONS", "/index.html", Action::page_other},
      {"get", "/api/nodes", Action::get_only},
  };
  for (const Case& c : cases) {
    Route r = route(c.method, c.path);
    // The method and path are printed with a failure to identify its row, and the loop goes on to
    // the remaining rows.
    EXPECT_EQ(r.action, c.action) << c.method << ' ' << c.path;
    EXPECT_EQ(r.node_id, c.node_id) << c.method << ' ' << c.path;
  }
}

}  // namespace
}  // namespace qorva::collector
