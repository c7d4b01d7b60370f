#include "sidecar/ann_index.h"

// hnswlib's SSE path prefetches one entry past the end of its neighbour lists, a read that
// AddressSanitizer reports; sanitizer builds use its plain distance loops instead.
#if defined(__SANITIZE_ADDRESS__) && !defined(NO_MANUAL_VECTORIZATION)
#define NO_MANUAL_VECTORIZATION
#endif
#include <hnswlib/hnswlib.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace tamri::sidecar {

namespace {

constexpr size_t kInitialCapacity = 1024;

// A point of the graph: the unit vector's largest magnitude over 127 as a float, then each
// component divided by it and rounded, as 8-bit integers.
using Point = std::vector<unsigned char>;

// The scales of two points and where their integers start.
struct Pair {
  float sa, sb;
  const int8_t* x;
  const int8_t* y;
};
Pair Unpack(const void* a, const void* b) {
  Pair p;
  std::memcpy(&p.sa, a, sizeof p.sa);
  std::memcpy(&p.sb, b, sizeof p.sb);
  p.x = static_cast<const int8_t*>(a) + sizeof(float);
  p.y = static_cast<const int8_t*>(b) + sizeof(float);
  return p;
}

}  // namespace

std::vector<unsigned char> EncodePoint(std::span<const float> v) {
  double n = 0, top = 0;
  for (float x : v) {
    n += static_cast<double>(x) * x;
    top = std::max(top, std::fabs(static_cast<double>(x)));
  }
  if (!(n > 0) || !std::isfinite(n)) return {};
  const double inv = 1.0 / std::sqrt(n);
  const float scale = static_cast<float>(top * inv / 127.0);
  Point out(sizeof(float) + v.size());
  std::memcpy(out.data(), &scale, sizeof scale);
  auto* q = reinterpret_cast<int8_t*>(out.data() + sizeof(float));
  for (size_t i = 0; i < v.size(); ++i) {
    q[i] = static_cast<int8_t>(std::lround(v[i] * inv / scale));
  }
  return out;
}

float PointDistance(const void* a, const void* b, const void* dim_ptr) {
  const size_t dim = *static_cast<const size_t*>(dim_ptr);
  const Pair p = Unpack(a, b);
  int32_t dot = 0;
  for (size_t i = 0; i < dim; ++i) dot += int32_t{p.x[i]} * int32_t{p.y[i]};
  return 1.0f - p.sa * p.sb * static_cast<float>(dot);
}

// 32 integers a step, widened to 16 bits and multiplied pairwise into 32-bit sums (exact: each
// pair's sum of products is at most 2 × 127²).
__attribute__((target("avx2"))) float PointDistanceAvx2(const void* a, const void* b,
                                                        const void* dim_ptr) {
  const size_t dim = *static_cast<const size_t*>(dim_ptr);
  const Pair p = Unpack(a, b);
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= dim; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.x + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.y + i));
    const __m256i a_lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(va));
    const __m256i a_hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(va, 1));
    const __m256i b_lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(vb));
    const __m256i b_hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(vb, 1));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a_lo, b_lo));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a_hi, b_hi));
  }
  const __m128i sum4 =
      _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  const __m128i sum2 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m128i sum1 = _mm_add_epi32(sum2, _mm_shuffle_epi32(sum2, _MM_SHUFFLE(2, 3, 0, 1)));
  int32_t dot = _mm_cvtsi128_si32(sum1);
  for (; i < dim; ++i) dot += int32_t{p.x[i]} * int32_t{p.y[i]};
  return 1.0f - p.sa * p.sb * static_cast<float>(dot);
}

namespace {

class Int8Space : public hnswlib::SpaceInterface<float> {
 public:
  explicit Int8Space(size_t dim) : dim_(dim) {}
  size_t get_data_size() override { return sizeof(float) + dim_; }
  hnswlib::DISTFUNC<float> get_dist_func() override {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? PointDistanceAvx2 : PointDistance;
  }
  void* get_dist_func_param() override { return &dim_; }

 private:
  size_t dim_;
};

}  // namespace

AnnIndex::AnnIndex(size_t dim, size_t m, size_t ef_construction, size_t ef)
    : dim_(dim),
      ef_(ef),
      space_(std::make_unique<Int8Space>(dim)),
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
  const Point point = EncodePoint(vec);
  std::unique_lock lock(mu_);
  if (if_absent && labels_.count(id)) return;
  if (point.empty()) {
    lock.unlock();
    Remove(id);
    return;
  }
  // A changed row gets a new label and its old one is marked deleted: hnswlib's in-place update
  // of a point is not used (it copies from a null neighbour list), so a row's old slot stays
  // until the index is next built from the database.
  if (auto it = labels_.find(id); it != labels_.end()) DropLocked(it);
  const size_t label = ids_.size();
  if (graph_->cur_element_count >= graph_->max_elements_) {
    graph_->resizeIndex(graph_->max_elements_ * 2);
  }
  ids_.push_back(&labels_.emplace(id, label).first->first);
  graph_->addPoint(point.data(), label);
}

void AnnIndex::Remove(const std::string& id) {
  std::unique_lock lock(mu_);
  if (auto it = labels_.find(id); it != labels_.end()) DropLocked(it);
}

void AnnIndex::DropLocked(std::unordered_map<std::string, size_t>::iterator it) {
  graph_->markDelete(it->second);
  ids_[it->second] = nullptr;
  labels_.erase(it);
}

size_t AnnIndex::size() const {
  std::shared_lock lock(mu_);
  return labels_.size();
}

size_t AnnIndex::MemoryBytes() const {
  std::shared_lock lock(mu_);
  const size_t per_row = graph_->size_data_per_element_ + sizeof(void*) + 64;
  return graph_->max_elements_ * per_row + ids_.size() * sizeof(void*) + labels_.size() * 96;
}

std::vector<AnnIndex::Hit> AnnIndex::Search(std::span<const float> query, size_t k) const {
  std::vector<Hit> out;
  if (query.size() != dim_ || k == 0) return out;
  const Point point = EncodePoint(query);
  if (point.empty()) return out;
  std::shared_lock lock(mu_);
  if (labels_.empty()) return out;
  auto heap = graph_->searchKnn(point.data(), std::min(k, labels_.size()));
  // The heap hands out the farthest first.
  for (; !heap.empty(); heap.pop()) {
    const auto& [dist, label] = heap.top();
    if (label < ids_.size() && ids_[label] != nullptr) {
      out.push_back(Hit{*ids_[label], 1.0 - static_cast<double>(dist)});
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace tamri::sidecar
