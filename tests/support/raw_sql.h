// Any statement on a DatabaseManager's own connection, for tests only: to look at the schema,
// to break a file on purpose, to change rows behind the named methods' backs, and to test the
// statement runner itself. Everything else uses the manager's named methods.
#pragma once

#include <string_view>
#include <vector>

#include "db/database.h"

namespace lumaret::server {

struct RawSql {
  // Its rows, or with `commit` the number of changed rows.
  static DbResult<QueryOutcome> run(DatabaseManager& db, std::string_view sql,
                                    const std::vector<DbValue>& params = {}, bool commit = false) {
    return db.execute_query(sql, params, commit);
  }
};

}  // namespace lumaret::server
