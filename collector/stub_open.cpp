/*
 * Opens a PostgreSQL store for URLs beginning with "postgres"; others get a failure.
 */
#include "collector/store_pg.h"
namespace qorva::collector {
Result<std::unique_ptr<Store>> openStore(std::string_view url) {
  if (url.starts_with("postgres")) return openPgStore(url);
  return {nullptr, {"no sqlite yet"}};
}
}  // namespace qorva::collector
