/*
 * Reads a worksheet definition through the shared cache helper; both client pointers must be set
 * by then, since each call dereferences them before asking the cache.
 */
#include "internal/app/bll/worksheets.h"

#include "service/init/cache/cache.h"
#include "service/init/cache/table/table.h"

namespace tabfill::bll {

service::errors::Result<std::string> CachedWorksheets::Definition(const service::Context& ctx,
                                                                  const std::string& project, const std::string& id) {
  return service::cache::GetByDB(ctx, *redis_, *db_, project, service::cache::table::kCollection, id);
}

}  // namespace tabfill::bll
