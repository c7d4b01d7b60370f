#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace hnswlib {
template <typename T>
class HierarchicalNSW;
template <typename T>
class SpaceInterface;
}  // namespace hnswlib

namespace tamri::sidecar {

// The graph's points: a unit vector as 8-bit integers after one scale (1028 bytes for 1024
// values), or empty for an all-zero or non-finite vector.
std::vector<unsigned char> EncodePoint(std::span<const float> v);
// 1 − the approximate inner product of two points of `*dim_ptr` values: the plain definition,
// and the AVX2 kernel the graph uses where the CPU has it (equal to it exactly).
float PointDistance(const void* a, const void* b, const void* dim_ptr);
float PointDistanceAvx2(const void* a, const void* b, const void* dim_ptr);

// AnnIndex is the approximate nearest-neighbour index (hnswlib, inner product over unit
// vectors) that answers large unfiltered searches. It keeps each vector as 8-bit integers with
// one scale (about a quarter of the float vector's bytes), so its similarities are close but not
// exact: callers that need exact scores rescore the candidates. Rows are memory ids; a removed row is marked
// deleted in the graph and never returned. Vectors of another length than the index's dimension
// and all-zero vectors are not indexed. Thread-safe: searches share a lock, changes take it
// exclusively.
class AnnIndex {
 public:
  explicit AnnIndex(size_t dim, size_t m = 16, size_t ef_construction = 100, size_t ef = 128);
  ~AnnIndex();
  AnnIndex(const AnnIndex&) = delete;
  AnnIndex& operator=(const AnnIndex&) = delete;

  // Adds or replaces the row `id`; `if_absent` leaves a present row as it is (bulk loads racing
  // with live writes keep the newer vector).
  void Upsert(const std::string& id, std::span<const float> vec, bool if_absent = false);
  void Remove(const std::string& id);
  size_t size() const;
  // Approximate heap bytes held.
  size_t MemoryBytes() const;

  struct Hit {
    std::string id;
    double cosine = 0;  // approximate
  };
  // About the `k` rows nearest to `query`, best first.
  std::vector<Hit> Search(std::span<const float> query, size_t k) const;

 private:
  size_t dim_;
  size_t ef_;
  std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph_;
  mutable std::shared_mutex mu_;
  // Marks the row's label deleted and forgets the row.
  void DropLocked(std::unordered_map<std::string, size_t>::iterator it);

  std::unordered_map<std::string, size_t> labels_;  // guarded by mu_: live rows
  // Guarded by mu_: by label, the key in labels_ of a live row (its node never moves), null for
  // labels of removed or replaced rows.
  std::vector<const std::string*> ids_;
};

}  // namespace tamri::sidecar
