/*
 * Picks the store's backend by the URL's scheme; an unknown scheme gives a failure and a null
 * store.
 */
#include "collector/store.h"

#include "collector/store_pg.h"
#include "collector/store_sqlite.h"

namespace qorva::collector {

Result<std::unique_ptr<Store>> openStore(std::string_view url, OpenOptions options) {
  if (url.starts_with("sqlite:")) {
    return openSqliteStore(url.substr(7), options);
  }
  // Passed on whole, scheme included, unlike SQLite's, which is cut to its path.
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return openPgStore(url, options);
  }
  Result<std::unique_ptr<Store>> out;
  out.failure.message = "unknown store URL (expected sqlite:PATH or postgresql://...)";
  return out;
}

}  // namespace qorva::collector
