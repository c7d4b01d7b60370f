#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "ipc/frame.h"
#include "sidecar/ann_index.h"
#include "store/sqlite_store.h"
#include "store/sqlite_util.h"

namespace tamri::sidecar {

struct Options {
  std::string data_dir;
  size_t max_frame = ipc::kDefaultMaxFrame;
  // Unfiltered searches over at least this many indexed rows go to the approximate index (an
  // exact scan of 5 000 rows takes about 3 ms).
  size_t ann_min_rows = 5000;
  // Bound on reading one request and writing its reply.
  std::chrono::milliseconds io_timeout{30000};
  // Connections served at once (fixed: no thread count grows with load).
  int workers = 4;
};

// Sidecar is the vector store process behind the sidecar store client. Rows live in a SQLite
// database (WAL) in the data directory, with the store's in-memory vector index for exact,
// namespace-partitioned scans (filtered searches and listings) and an hnswlib graph, built in
// the background at start, for large unfiltered searches. One request and one reply per
// connection; only connections from our own uid are served.
class Sidecar {
 public:
  static Result<std::unique_ptr<Sidecar>> Open(const Options& options);
  ~Sidecar();

  // The reply to one request object; never throws.
  Json Handle(const Json& request);

  // Serves connections on the listening socket until Stop(); returns after the workers end.
  void Serve(int listen_fd);
  // Makes Serve return (callable from any thread, also before Serve).
  void Stop();
  // The background build of the approximate index is done.
  bool ann_ready() const { return ann_ready_; }
  // Waits for the background build (tests and benchmarks).
  void WaitAnnReady();

  // The consolidation run behind requests that carry "task" instead of "type"; without one they
  // get an error reply.
  using Consolidator = std::function<Json(const Json& request)>;
  void SetConsolidator(Consolidator c) { consolidator_ = std::move(c); }

 private:
  Sidecar(const Options& options, std::unique_ptr<store::SQLiteClient> store, sqlite3* reader);

  void ServeOne(int fd);
  void BuildAnn();
  Result<Json> Dispatch(const std::string& type, const Json& req);
  Result<Json> Insert(const Json& req);
  Result<Json> Search(const Json& req);
  Result<Json> Stats();
  Result<Json> Update(const Json& req);
  Result<Json> Query(const Json& req);
  Result<Json> Delete(const Json& req);
  Result<Json> Correct(const Json& req);
  Result<Json> Merge(const Json& req);
  Result<Json> EpisodeState(const Json& req);
  Result<Json> Queued();
  // Inserts one row, or replaces the stored row of the same id.
  Status PutRow(const Json& row);
  // Full rows of the given ids, in that order; missing ids are skipped.
  Result<std::vector<Json>> ReadRows(const std::vector<std::string>& ids);
  // The ids of the best `top_k` approximate candidates by the store's own exact score.
  Result<std::vector<std::string>> RankCandidates(std::span<const float> query,
                                                  std::vector<AnnIndex::Hit> hits, size_t top_k);
  void ReindexRow(const std::string& id);

  const Options options_;
  std::unique_ptr<store::SQLiteClient> store_;
  sqlite3* reader_;  // its own read connection (WAL)
  std::unique_ptr<store::sqlite::StatementCache> reads_;
  AnnIndex ann_;
  std::atomic<bool> ann_ready_{false};
  std::thread ann_builder_;
  Consolidator consolidator_;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
};

}  // namespace tamri::sidecar
