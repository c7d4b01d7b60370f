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

// A point of the graph: the scale (the unit vector's largest magnitude over 7) as a float, the
// sum of its digits as an int32, then the digits: each component divided by the scale, rounded
// (-7 to 7) and offset by 8 (1 to 15), two to a byte, element 2i in the low four bits of byte i
// and 2i + 1 in the high four. An odd last element pairs with the digit 8 (zero).
using Point = std::vector<unsigned char>;

constexpr size_t kHeader = sizeof(float) + sizeof(int32_t);

size_t PackedBytes(size_t dim) { return (dim + 1) / 2; }

// The scales, digit sums and digits of two points.
struct Pair {
  float sa, sb;
  int32_t ua, ub;
  const uint8_t* x;
  const uint8_t* y;
};
Pair Unpack(const void* a, const void* b) {
  Pair p;
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  std::memcpy(&p.sa, pa, sizeof p.sa);
  std::memcpy(&p.sb, pb, sizeof p.sb);
  std::memcpy(&p.ua, pa + sizeof(float), sizeof p.ua);
  std::memcpy(&p.ub, pb + sizeof(float), sizeof p.ub);
  p.x = pa + kHeader;
  p.y = pb + kHeader;
  return p;
}

// 1 − the approximate inner product, from Σ u·v over the stored digits: with the offset taken
// out, Σ (u − 8)(v − 8) = Σ u·v − 8 (Σ u + Σ v) + 64 n over the n digit slots.
float FromDigitProduct(const Pair& p, int32_t uv, size_t bytes) {
  const int32_t dot = uv - 8 * (p.ua + p.ub) + 64 * static_cast<int32_t>(2 * bytes);
  return 1.0f - p.sa * p.sb * static_cast<float>(dot);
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
  const float scale = static_cast<float>(top * inv / 7.0);
  Point out(kHeader + PackedBytes(v.size()), 0);
  int32_t sum = 0;
  for (size_t i = 0; i < 2 * PackedBytes(v.size()); ++i) {
    int digit = 8;
    if (i < v.size()) {
      digit += static_cast<int>(std::clamp<long>(std::lround(v[i] * inv / scale), -7, 7));
    }
    sum += digit;
    out[kHeader + i / 2] |= static_cast<unsigned char>(digit << (4 * (i % 2)));
  }
  std::memcpy(out.data(), &scale, sizeof scale);
  std::memcpy(out.data() + sizeof(float), &sum, sizeof sum);
  return out;
}

float PointDistance(const void* a, const void* b, const void* bytes_ptr) {
  const size_t bytes = *static_cast<const size_t*>(bytes_ptr);
  const Pair p = Unpack(a, b);
  int32_t uv = 0;
  for (size_t i = 0; i < bytes; ++i) {
    uv += int32_t{p.x[i] & 15} * int32_t{p.y[i] & 15} + int32_t{p.x[i] >> 4} * int32_t{p.y[i] >> 4};
  }
  return FromDigitProduct(p, uv, bytes);
}

// 32 bytes (64 digits) a step: the low and high digits are split out and multiplied pairwise
// into 16-bit sums (at most 2 × 15² each, twice), then widened into 32-bit sums. Integer
// throughout, so it equals PointDistance exactly.
__attribute__((target("avx2"))) float PointDistanceAvx2(const void* a, const void* b,
                                                        const void* bytes_ptr) {
  const size_t bytes = *static_cast<const size_t*>(bytes_ptr);
  const Pair p = Unpack(a, b);
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.x + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.y + i));
    const __m256i lo = _mm256_maddubs_epi16(_mm256_and_si256(va, low), _mm256_and_si256(vb, low));
    const __m256i hi = _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(va, 4), low),
                                            _mm256_and_si256(_mm256_srli_epi16(vb, 4), low));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_add_epi16(lo, hi), ones));
  }
  const __m128i sum4 =
      _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  const __m128i sum2 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m128i sum1 = _mm_add_epi32(sum2, _mm_shuffle_epi32(sum2, _MM_SHUFFLE(2, 3, 0, 1)));
  int32_t uv = _mm_cvtsi128_si32(sum1);
  for (; i < bytes; ++i) {
    uv += int32_t{p.x[i] & 15} * int32_t{p.y[i] & 15} + int32_t{p.x[i] >> 4} * int32_t{p.y[i] >> 4};
  }
  return FromDigitProduct(p, uv, bytes);
}

namespace {

class PointSpace : public hnswlib::SpaceInterface<float> {
 public:
  explicit PointSpace(size_t dim) : bytes_(PackedBytes(dim)) {}
  size_t get_data_size() override { return kHeader + bytes_; }
  hnswlib::DISTFUNC<float> get_dist_func() override {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? PointDistanceAvx2 : PointDistance;
  }
  void* get_dist_func_param() override { return &bytes_; }

 private:
  size_t bytes_;
};

}  // namespace

AnnIndex::AnnIndex(size_t dim, size_t m, size_t ef_construction, size_t ef)
    : dim_(dim),
      ef_(ef),
      space_(std::make_unique<PointSpace>(dim)),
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
