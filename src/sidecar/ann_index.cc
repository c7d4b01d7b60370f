#include "sidecar/ann_index.h"

// hnswlib's SSE path prefetches one entry past the end of its neighbour lists, a read that
// AddressSanitizer reports; sanitizer builds use its plain distance loops instead.
#if defined(__SANITIZE_ADDRESS__) && !defined(NO_MANUAL_VECTORIZATION)
#define NO_MANUAL_VECTORIZATION
#endif
#include <hnswlib/hnswlib.h>

#include <cmath>
#include <mutex>

namespace tamri::sidecar {

namespace {

constexpr size_t kInitialCapacity = 1024;

// The unit vector of `v`, or empty when it is all zero.
std::vector<float> Unit(std::span<const float> v) {
  double n = 0;
  for (float x : v) n += static_cast<double>(x) * x;
  if (n <= 0) return {};
  const double inv = 1.0 / std::sqrt(n);
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] * inv);
  return out;
}

}  // namespace

AnnIndex::AnnIndex(size_t dim, size_t m, size_t ef_construction, size_t ef)
    : dim_(dim),
      ef_(ef),
      space_(std::make_unique<hnswlib::InnerProductSpace>(dim)),
      graph_(std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), kInitialCapacity, m,
                                                               ef_construction)) {
  graph_->setEf(ef_);
}

AnnIndex::~AnnIndex() = default;

void AnnIndex::Upsert(const std::string& id, std::span<const float> vec, bool if_absent) {
  if (vec.size() != dim_) {
    Remove(id);
    return;
  }
  std::vector<float> unit = Unit(vec);
  std::unique_lock lock(mu_);
  if (if_absent && labels_.count(id)) return;
  if (unit.empty()) {
    lock.unlock();
    Remove(id);
    return;
  }
  size_t label;
  if (auto it = labels_.find(id); it != labels_.end()) {
    label = it->second;
  } else if (auto r = removed_.find(id); r != removed_.end()) {
    // A row removed earlier comes back under its old label.
    label = r->second;
    removed_.erase(r);
    labels_[id] = label;
  } else {
    label = next_label_++;
    if (graph_->cur_element_count >= graph_->max_elements_) {
      graph_->resizeIndex(graph_->max_elements_ * 2);
    }
    labels_[id] = label;
    ids_[label] = id;
  }
  graph_->addPoint(unit.data(), label);
}

void AnnIndex::Remove(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = labels_.find(id);
  if (it == labels_.end()) return;
  graph_->markDelete(it->second);
  removed_[id] = it->second;
  labels_.erase(it);
}

size_t AnnIndex::size() const {
  std::shared_lock lock(mu_);
  return labels_.size();
}

size_t AnnIndex::MemoryBytes() const {
  std::shared_lock lock(mu_);
  const size_t per_row = graph_->size_data_per_element_ + sizeof(void*) + 64;
  return graph_->max_elements_ * per_row + ids_.size() * 96;
}

std::vector<AnnIndex::Hit> AnnIndex::Search(std::span<const float> query, size_t k) const {
  std::vector<Hit> out;
  if (query.size() != dim_ || k == 0) return out;
  std::vector<float> unit = Unit(query);
  if (unit.empty()) return out;
  std::shared_lock lock(mu_);
  if (labels_.empty()) return out;
  auto heap = graph_->searchKnn(unit.data(), std::min(k, labels_.size()));
  out.resize(heap.size());
  // The heap hands out the farthest first.
  for (size_t i = heap.size(); i-- > 0;) {
    const auto& [dist, label] = heap.top();
    out[i] = Hit{ids_.at(label), 1.0 - static_cast<double>(dist)};
    heap.pop();
  }
  return out;
}

}  // namespace tamri::sidecar
