#pragma once
// The PostgreSQL store's rollups folded in memory (RollupFold) on a writer's
// connection. Any number of connections and collectors write one database,
// so the folding is shared out by leases:
// - A writer's connection folds while it holds the session lease of its
//   number (OpenOptions::slot); a connection that cannot take it (another
//   collector holds it) writes each batch's rollups in the batch's own
//   statement, as additive upserts, as the folding ones write their buckets.
// - Each folding connection keeps its watermarks in its row of rollup_marks.
//   Every raw row older than the lowest watermark of all rows is in the
//   rollups, so a series reads the rollup buckets before it and the raw rows
//   at or after it. The watermarks stay on bucket starts.
// - A connection that takes a lease rebuilds: under the exclusive fold lock
//   it deletes the rollup buckets at or after the lowest watermark and folds
//   every raw row from there again, whichever connection wrote it (a crash
//   lost the buckets of the connection that held the lease before), and
//   counts the fold epoch up. Every batch holds the fold lock shared; a
//   folding connection that finds the epoch moved forgets its buckets (the
//   rebuild folded them) and takes its watermarks from its row.

#include <libpq-fe.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "collector/rollup_fold.h"
#include "collector/store.h"

namespace qorva::collector::pg {

class PgRollups {
 public:
  explicit PgRollups(int slot) : slot_(slot) {}

  /// After the connection is opened or opened again, outside a
  /// transaction: takes the lease when it is free and then rebuilds. A
  /// failure leaves the connection not folding.
  Failure start(PGconn* conn);
  /// Whether this connection folds (holds its lease).
  bool folding() const { return folding_; }
  /// The connection broke: the lease went with its session.
  void lost() { folding_ = false; }

  /// Right after a batch's BEGIN: holds the fold lock shared and, when
  /// folding, catches up with a rebuild made by another connection.
  Failure begin(PGconn* conn);
  /// A stored report of node `node`.
  void add(std::int64_t node, std::int64_t t, const Report& report);
  /// Before the batch's COMMIT: writes the closed buckets and the
  /// watermarks.
  Failure close(PGconn* conn, std::int64_t latest_ms);
  /// Within a transaction (begin() done): writes every bucket.
  Failure closeAll(PGconn* conn);
  void committed() { fold_.committed(); }
  void rolledBack() { fold_.rolledBack(); }
  bool empty() const { return fold_.empty(); }

 private:
  Failure rebuild(PGconn* conn);
  Failure write(PGconn* conn);

  const int slot_;
  bool folding_ = false;
  std::int64_t epoch_ = -1;
  RollupFold fold_;
};

}  // namespace qorva::collector::pg
