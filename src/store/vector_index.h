#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/status.h"
#include "store/scan_pool.h"

namespace tamri::store {

class SnapshotReader;

// The embedding function a store uses to compute vectors from text. It may be empty; a failing or
// empty answer means "no vector".
using EmbedFunc = std::function<Result<std::vector<float>>(const std::string&)>;

// CosineSim is the similarity every store scores with: 0 when the lengths differ or either vector
// is empty; otherwise a·b / (√(a·a) × √(b·b)) with each sum taken in double precision, position by
// position from the first, and 0 when either sum of squares is 0.
double CosineSim(std::span<const float> a, std::span<const float> b);

// DotBlockReference computes, for each of the kBlockRows interleaved rows of one block, the sum
// of row[j] × q[j] in double precision in position order. The plain scalar definition that the
// SIMD kernel must match bit for bit.
void DotBlockReference(const float* block, const double* q, size_t dim, double* out);
// DotBlocks is the fast kernel: `count` consecutive blocks, results into out[count*kBlockRows].
// Bit-identical to DotBlockReference (each lane sums in position order; a product of two floats
// is exact in double, so fused and separate multiply-add agree).
void DotBlocks(const float* blocks, size_t count, const double* q, size_t dim, double* out);

// PageFaulter faults in the pages of some buffers as if written (where the kernel can), without
// changing what they hold, one piece per call and from any number of threads at once. A bulk load
// of gigabytes spends much of its time in its first touches of fresh pages (the kernel zeroes
// each); whichever of its threads would otherwise wait can take them ahead instead. The buffers
// must stay mapped while calls run.
class PageFaulter {
 public:
  static constexpr size_t kPiece = size_t{2} << 20;
  explicit PageFaulter(std::span<const std::span<std::byte>> buffers);
  // Faults in the next piece; false once every piece has been taken.
  bool FaultNext();

 private:
  std::vector<std::span<std::byte>> pieces_;
  std::atomic<size_t> next_{0};
};

// VectorIndex keeps the vectors of the live memories of a store in memory, grouped by namespace,
// so that a search is one pass over contiguous memory instead of a read of every row. Per
// namespace the vectors sit in blocks of kBlockRows interleaved rows (element j of the block's
// rows side by side), with each row's norm and score weight alongside. A namespace of at most
// kBlockRows / 2 rows holds one narrower block (1, 2 or 4 rows wide), so many small namespaces
// cost about their own vectors; a namespace left empty is dropped.
//
// A row's score is CosineSim(query, row) × weight, exactly. Rows whose vector is empty or not of
// the index's dimension are kept aside and scored with CosineSim directly.
//
// Each row of the index's dimension also has int8 codes (QuantiseInto). A search over many rows
// first scores every row from the codes, with a bound of how far each code score can be from the
// exact one; only rows whose best possible score reaches the K-th best worst possible score are
// scored exactly from the float vectors. The answer is therefore always the exact search's: the
// same rows, order and scores; the bound only decides how many rows get the second look.
//
// Not synchronised: the owning store guards it with its own lock (Search is const and may run
// concurrently with other Searches).
class VectorIndex {
 public:
  static constexpr size_t kBlockRows = 8;

  struct Options {
    // Searches over fewer full-block rows than this score every row exactly: below it the code
    // pass costs about what reading every vector does with the service's embeddings (with
    // unclustered random vectors the two meet only near 4 000 rows).
    size_t two_stage_min_rows = 2048;
    // The code pass is split among threads in pieces of at least this many rows.
    size_t rows_per_thread = 16384;
  };

  explicit VectorIndex(size_t dim, Options options);
  explicit VectorIndex(size_t dim) : VectorIndex(dim, Options{}) {}
  ~VectorIndex();
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  // Adds the row `id`, or replaces it (its namespace may change).
  void Upsert(const std::string& id, const std::string& ns, std::span<const float> vec,
              double weight);
  // Replaces the vector of an existing row; false when `id` is not indexed.
  bool SetVector(const std::string& id, std::span<const float> vec);
  // Sets the weight of an existing row; false when `id` is not indexed.
  bool SetWeight(const std::string& id, double weight);
  void Remove(const std::string& id);
  // Drops every row.
  void Clear();
  // Makes room for `rows` more rows of the index's dimension in namespace `ns` (bulk loads).
  void Reserve(const std::string& ns, size_t rows);
  bool Contains(const std::string& id) const;
  size_t size() const { return loc_.size(); }
  // Approximate heap bytes held (vectors, norms, ids).
  size_t MemoryBytes() const;
  // The whole pages of the big vector and code buffers (kLargeBuffer bytes or more), reserved
  // capacity included, so that a bulk load can have them faulted in (PageFaulter) while it reads
  // rows. The ranges stay valid until the next call that adds rows beyond a Reserve.
  static constexpr size_t kLargeBuffer = size_t{2} << 20;
  std::vector<std::span<std::byte>> LargeBuffers();

  // Writes every row to a snapshot file at `path` tied to `stamp` (see SnapshotWriter): a later
  // Load of that file gives back the same rows, layout and codes without recomputing anything.
  Status Save(const std::string& path, std::string_view stamp) const;
  // Replaces every row with those of the snapshot at `path` written with `stamp`. Errors
  // "snapshot: <path>: <reason>" (missing, another stamp or dimension, damaged, checksum);
  // after an error the index is empty.
  Status Load(const std::string& path, std::string_view stamp);

  struct Hit {
    std::string id;
    double score = 0;
  };
  // At most `k` rows, best score first and equal scores by id; a non-empty `ns` keeps only rows
  // of that exact namespace. An all-zero query gives any k rows, each scored 0, and computes no
  // dot products.
  std::vector<Hit> Search(std::span<const float> query, size_t k, const std::string& ns) const;
  // The same answer with every row scored exactly (no code pass): the reference for Search.
  std::vector<Hit> SearchExact(std::span<const float> query, size_t k, const std::string& ns) const;
  // Threads for the code pass of large searches (the caller counts as one; 0 means one per core;
  // never more than the cores).
  void SetScanThreads(size_t threads);
  // The stored vector of one row (empty for an unknown id).
  std::vector<float> Vector(const std::string& id) const;
  // The score of one row against `query` (0 for an unknown id); for tests and checks.
  double Score(std::span<const float> query, const std::string& id) const;

 private:
  struct Partition;
  struct Loc {
    Partition* part = nullptr;
    bool odd = false;  // kept aside (empty or other dimension)
    uint32_t slot = 0;
  };
  Partition& PartitionFor(const std::string& ns);
  void DropIfEmpty(Partition* part);
  void Relayout(Partition& part, size_t width, size_t rows);
  void AddCodes(Partition& part, size_t slot, std::span<const float> vec);
  size_t CodeBytes(size_t rows) const;
  void RemoveAt(const Loc& loc);
  void Place(const std::string* id, Loc& loc, Partition& part, std::span<const float> vec,
             double weight);
  Status LoadBody(SnapshotReader& in, std::jthread& prefault);

  struct Scan;
  std::vector<const Partition*> PartitionsOf(const std::string& ns) const;
  std::vector<Hit> Run(std::span<const float> query, size_t k, const std::string& ns,
                       bool two_stage) const;

  size_t dim_;
  Options options_;
  std::unique_ptr<ScanPool> pool_;  // null: single-threaded
  std::map<std::string, std::unique_ptr<Partition>> parts_;
  std::unordered_map<std::string, Loc> loc_;
};

}  // namespace tamri::store
