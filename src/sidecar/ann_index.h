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
  std::unordered_map<size_t, std::string> ids_;     // guarded by mu_: labels of live rows
  size_t next_label_ = 0;                           // guarded by mu_
};

}  // namespace tamri::sidecar
