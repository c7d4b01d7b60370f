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
#include <unordered_map>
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
  // Unfiltered searches over at least this many indexed rows go to the approximate index. Below
  // it the exact scan (its code pass reads only the query's nonzero groups) answers as fast or
  // faster: top 50 of 10 000 rows end to end 4.48 ms exact against 4.42 ms approximate, of
  // 100 000 rows 7.27 ms against 8.42 ms.
  size_t ann_min_rows = 100000;
  // Consolidation runs over fewer rows compare every pair exactly (10 000 rows take about 4.5 s
  // of CPU); larger runs take each row's neighbours from the approximate index once it is ready.
  size_t consolidation_exact_rows = 20000;
  // Bound on reading one request, and on writing its reply.
  std::chrono::milliseconds io_timeout{30000};
  // Connections served at once (fixed: no thread count grows with load).
  int workers = 4;
};

// Sidecar is the vector store process behind the sidecar store client. Rows live in a SQLite
// database (WAL) in the data directory, with the store's in-memory vector index for exact,
// namespace-partitioned scans (filtered searches and listings) and a small-world graph, built in
// the background at start, for large unfiltered searches. It also answers consolidation
// requests over the rows it holds (clusters, decay rates, quality; consolidation_task.h). One
// request and one reply per connection; only connections from our own uid are served.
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

 private:
  Sidecar(const Options& options, std::unique_ptr<store::SQLiteClient> store, sqlite3* reader);

  void ServeOne(int fd);
  void BuildAnn();
  Result<Json> Dispatch(const std::string& type, const Json& req);
  Result<Json> Insert(const Json& req);
  Result<Json> Search(const Json& req);
  Result<Json> Stats();
  Result<Json> Update(const Json& req);
  Result<Json> UpdateMany(const Json& req);
  // The "fields" of an update, checked: the counters to increment and the plain new values.
  struct FieldUpdate {
    std::vector<std::string> increments;
    Json plain = Json::object();
    size_t count = 0;  // entries in the request
  };
  static Result<FieldUpdate> ParseFields(const std::string& text);
  Status ApplyFields(const std::string& id, const FieldUpdate& update);
  Result<Json> Query(const Json& req);
  Result<Json> Delete(const Json& req);
  Result<Json> Correct(const Json& req);
  Result<Json> Merge(const Json& req);
  Result<Json> EpisodeState(const Json& req);
  Result<Json> Queued();
  // A consolidation run (requests with "task" instead of "type") over the rows held here; one at
  // a time. Its reply, failures included.
  Json Consolidate(const Json& req);
  // Neighbour lists of the rows `index` names, from their stored vectors: exact below
  // consolidation_exact_rows rows (or before the approximate index is ready), else from the
  // approximate index (at most kMaxNeighbours per row).
  Result<std::vector<std::vector<uint32_t>>> Neighbours(
      const std::unordered_map<std::string, uint32_t>& index, double min_cosine);
  // Inserts one row, or replaces the stored row of the same id.
  Status PutRow(const Json& row);
  // A row as ReadRows gives it: the JSON object of its shown fields, whether the id exists, and
  // whether it may be a search hit (live, with content).
  struct RowText {
    std::string json;
    bool present = false;
    bool hit = false;
  };
  // The rows of the given ids, in that order.
  Result<std::vector<RowText>> ReadRows(const std::vector<std::string>& ids);
  // The ids of the best `top_k` approximate candidates by the store's own exact score.
  Result<std::vector<std::string>> RankCandidates(std::span<const float> query,
                                                  std::vector<AnnIndex::Hit> hits, size_t top_k);
  void ReindexRow(const std::string& id);

  const Options options_;
  std::unique_ptr<store::SQLiteClient> store_;
  // A read connection of its own (WAL) for the long reads (the loads of every vector, the rows
  // of a consolidation run), so they never hold the store's lock. SQLite drops a connection's
  // whole page cache at its first read after another connection wrote, so the short reads of
  // each request go to the store's connection instead.
  sqlite3* reader_;
  std::unique_ptr<store::sqlite::StatementCache> reads_;
  AnnIndex ann_;
  std::atomic<bool> ann_ready_{false};
  std::thread ann_builder_;
  std::mutex consolidate_mu_;  // held by the consolidation run under way
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
};

}  // namespace tamri::sidecar
