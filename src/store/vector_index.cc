#include "store/vector_index.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tamri::store {

double CosineSim(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    double x = a[i], y = b[i];
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  if (aa == 0 || bb == 0) return 0;
  return ab / (std::sqrt(aa) * std::sqrt(bb));
}

void DotBlockReference(const float* block, const double* q, size_t dim, double* out) {
  constexpr size_t kRows = VectorIndex::kBlockRows;
  for (size_t r = 0; r < kRows; ++r) {
    double s = 0;
    for (size_t j = 0; j < dim; ++j) s += static_cast<double>(block[j * kRows + r]) * q[j];
    out[r] = s;
  }
}

namespace {

// Eight rows per block: one 256-bit load of floats per position, widened to two vectors of four
// doubles. Four blocks at a time keep eight independent accumulation chains in flight.
__attribute__((target("avx2,fma"))) void DotBlocksAvx2(const float* blocks, size_t count,
                                                       const double* q, size_t dim,
                                                       double* out) {
  const size_t stride = dim * VectorIndex::kBlockRows;
  size_t b = 0;
  for (; b + 4 <= count; b += 4) {
    const float* p0 = blocks + b * stride;
    const float* p1 = p0 + stride;
    const float* p2 = p1 + stride;
    const float* p3 = p2 + stride;
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), a2 = _mm256_setzero_pd(),
            a3 = _mm256_setzero_pd(), a4 = _mm256_setzero_pd(), a5 = _mm256_setzero_pd(),
            a6 = _mm256_setzero_pd(), a7 = _mm256_setzero_pd();
    for (size_t j = 0; j < dim; ++j) {
      const __m256d qj = _mm256_broadcast_sd(q + j);
      const size_t off = j * VectorIndex::kBlockRows;
      const __m256 v0 = _mm256_loadu_ps(p0 + off);
      const __m256 v1 = _mm256_loadu_ps(p1 + off);
      const __m256 v2 = _mm256_loadu_ps(p2 + off);
      const __m256 v3 = _mm256_loadu_ps(p3 + off);
      a0 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v0)), qj, a0);
      a1 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v0, 1)), qj, a1);
      a2 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v1)), qj, a2);
      a3 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v1, 1)), qj, a3);
      a4 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v2)), qj, a4);
      a5 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v2, 1)), qj, a5);
      a6 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v3)), qj, a6);
      a7 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v3, 1)), qj, a7);
    }
    double* o = out + b * VectorIndex::kBlockRows;
    _mm256_storeu_pd(o + 0, a0);
    _mm256_storeu_pd(o + 4, a1);
    _mm256_storeu_pd(o + 8, a2);
    _mm256_storeu_pd(o + 12, a3);
    _mm256_storeu_pd(o + 16, a4);
    _mm256_storeu_pd(o + 20, a5);
    _mm256_storeu_pd(o + 24, a6);
    _mm256_storeu_pd(o + 28, a7);
  }
  for (; b < count; ++b) {
    const float* p = blocks + b * stride;
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
    for (size_t j = 0; j < dim; ++j) {
      const __m256d qj = _mm256_broadcast_sd(q + j);
      const __m256 v = _mm256_loadu_ps(p + j * VectorIndex::kBlockRows);
      a0 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), qj, a0);
      a1 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), qj, a1);
    }
    double* o = out + b * VectorIndex::kBlockRows;
    _mm256_storeu_pd(o, a0);
    _mm256_storeu_pd(o + 4, a1);
  }
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return have;
}

double SumSquares(std::span<const float> v) {
  double s = 0;
  for (float f : v) s += static_cast<double>(f) * f;
  return s;
}

// NaN scores (from NaN inside a vector) sort last so the ordering stays a strict weak order.
double Sortable(double s) { return std::isnan(s) ? -std::numeric_limits<double>::infinity() : s; }

}  // namespace

void DotBlocks(const float* blocks, size_t count, const double* q, size_t dim, double* out) {
  if (HaveAvx2()) {
    DotBlocksAvx2(blocks, count, q, dim, out);
    return;
  }
  const size_t stride = dim * VectorIndex::kBlockRows;
  for (size_t b = 0; b < count; ++b) {
    DotBlockReference(blocks + b * stride, q, dim, out + b * VectorIndex::kBlockRows);
  }
}

struct VectorIndex::Partition {
  // Rows of the index's dimension, in blocks of kBlockRows interleaved rows.
  std::vector<float> data;
  std::vector<double> norms;  // √(row·row) per slot
  std::vector<double> weights;
  std::vector<const std::string*> ids;  // point at the keys of loc_ (stable)
  // Rows kept aside: empty vectors and other dimensions.
  std::vector<std::vector<float>> odd_vecs;
  std::vector<double> odd_weights;
  std::vector<const std::string*> odd_ids;

  size_t Blocks() const { return (ids.size() + kBlockRows - 1) / kBlockRows; }
};

VectorIndex::VectorIndex(size_t dim) : dim_(dim) {}
VectorIndex::~VectorIndex() = default;

VectorIndex::Partition& VectorIndex::PartitionFor(const std::string& ns) {
  auto& p = parts_[ns];
  if (!p) p = std::make_unique<Partition>();
  return *p;
}

void VectorIndex::Place(const std::string* id, Partition& part, std::span<const float> vec,
                        double weight) {
  Loc& loc = loc_[*id];
  loc.part = &part;
  if (vec.size() != dim_ || dim_ == 0) {
    loc.odd = true;
    loc.slot = static_cast<uint32_t>(part.odd_ids.size());
    part.odd_vecs.emplace_back(vec.begin(), vec.end());
    part.odd_weights.push_back(weight);
    part.odd_ids.push_back(id);
    return;
  }
  loc.odd = false;
  const size_t slot = part.ids.size();
  loc.slot = static_cast<uint32_t>(slot);
  part.ids.push_back(id);
  part.norms.push_back(std::sqrt(SumSquares(vec)));
  part.weights.push_back(weight);
  const size_t need = part.Blocks() * dim_ * kBlockRows;
  if (part.data.size() < need) part.data.resize(need, 0.0f);
  float* block = part.data.data() + (slot / kBlockRows) * dim_ * kBlockRows;
  const size_t lane = slot % kBlockRows;
  for (size_t j = 0; j < dim_; ++j) block[j * kBlockRows + lane] = vec[j];
}

void VectorIndex::RemoveAt(const Loc& loc) {
  Partition& part = *loc.part;
  const size_t slot = loc.slot;
  if (loc.odd) {
    const size_t last = part.odd_ids.size() - 1;
    if (slot != last) {
      part.odd_vecs[slot] = std::move(part.odd_vecs[last]);
      part.odd_weights[slot] = part.odd_weights[last];
      part.odd_ids[slot] = part.odd_ids[last];
      loc_[*part.odd_ids[slot]].slot = static_cast<uint32_t>(slot);
    }
    part.odd_vecs.pop_back();
    part.odd_weights.pop_back();
    part.odd_ids.pop_back();
    return;
  }
  const size_t last = part.ids.size() - 1;
  const size_t bstride = dim_ * kBlockRows;
  float* dst = part.data.data() + (slot / kBlockRows) * bstride;
  float* src = part.data.data() + (last / kBlockRows) * bstride;
  const size_t dl = slot % kBlockRows, sl = last % kBlockRows;
  for (size_t j = 0; j < dim_; ++j) {
    if (slot != last) dst[j * kBlockRows + dl] = src[j * kBlockRows + sl];
    src[j * kBlockRows + sl] = 0.0f;
  }
  if (slot != last) {
    part.norms[slot] = part.norms[last];
    part.weights[slot] = part.weights[last];
    part.ids[slot] = part.ids[last];
    loc_[*part.ids[slot]].slot = static_cast<uint32_t>(slot);
  }
  part.norms.pop_back();
  part.weights.pop_back();
  part.ids.pop_back();
  part.data.resize(part.Blocks() * bstride);
}

void VectorIndex::Upsert(const std::string& id, const std::string& ns,
                         std::span<const float> vec, double weight) {
  auto it = loc_.find(id);
  if (it != loc_.end()) RemoveAt(it->second);
  it = loc_.try_emplace(id).first;
  Place(&it->first, PartitionFor(ns), vec, weight);
}

bool VectorIndex::SetVector(const std::string& id, std::span<const float> vec) {
  auto it = loc_.find(id);
  if (it == loc_.end()) return false;
  Loc loc = it->second;
  const double weight = loc.odd ? loc.part->odd_weights[loc.slot] : loc.part->weights[loc.slot];
  RemoveAt(loc);
  Place(&it->first, *loc.part, vec, weight);
  return true;
}

bool VectorIndex::SetWeight(const std::string& id, double weight) {
  auto it = loc_.find(id);
  if (it == loc_.end()) return false;
  const Loc& loc = it->second;
  (loc.odd ? loc.part->odd_weights : loc.part->weights)[loc.slot] = weight;
  return true;
}

void VectorIndex::Remove(const std::string& id) {
  auto it = loc_.find(id);
  if (it == loc_.end()) return;
  RemoveAt(it->second);
  loc_.erase(it);
}

void VectorIndex::Reserve(const std::string& ns, size_t rows) {
  Partition& p = PartitionFor(ns);
  const size_t total = p.ids.size() + rows;
  p.data.reserve((total + kBlockRows - 1) / kBlockRows * dim_ * kBlockRows);
  p.norms.reserve(total);
  p.weights.reserve(total);
  p.ids.reserve(total);
  loc_.reserve(loc_.size() + rows);
}

bool VectorIndex::Contains(const std::string& id) const { return loc_.count(id) > 0; }

size_t VectorIndex::MemoryBytes() const {
  size_t n = loc_.bucket_count() * sizeof(void*);
  for (const auto& [id, loc] : loc_) n += sizeof(id) + sizeof(loc) + 2 * sizeof(void*) + id.capacity();
  for (const auto& [ns, p] : parts_) {
    n += p->data.capacity() * sizeof(float) + p->norms.capacity() * sizeof(double) +
         p->weights.capacity() * sizeof(double) + p->ids.capacity() * sizeof(void*);
    for (const auto& v : p->odd_vecs) n += v.capacity() * sizeof(float) + sizeof(v);
  }
  return n;
}

double VectorIndex::Score(std::span<const float> query, const std::string& id) const {
  auto it = loc_.find(id);
  if (it == loc_.end()) return 0;
  const Loc& loc = it->second;
  const Partition& p = *loc.part;
  if (loc.odd) return CosineSim(query, p.odd_vecs[loc.slot]) * p.odd_weights[loc.slot];
  std::vector<float> row(dim_);
  const float* block = p.data.data() + (loc.slot / kBlockRows) * dim_ * kBlockRows;
  for (size_t j = 0; j < dim_; ++j) row[j] = block[j * kBlockRows + loc.slot % kBlockRows];
  return CosineSim(query, row) * p.weights[loc.slot];
}

std::vector<VectorIndex::Hit> VectorIndex::Search(std::span<const float> query, size_t k,
                                                  const std::string& ns) const {
  std::vector<Hit> out;
  if (k == 0) return out;
  std::vector<const Partition*> parts;
  if (ns.empty()) {
    for (const auto& [name, p] : parts_) parts.push_back(p.get());
  } else if (auto it = parts_.find(ns); it != parts_.end()) {
    parts.push_back(it->second.get());
  }

  const double qq = SumSquares(query);
  if (qq == 0 && !std::isnan(qq)) {
    // Every similarity is 0: any k rows answer, no dot products needed.
    for (const Partition* p : parts) {
      for (const auto* ids : {&p->ids, &p->odd_ids}) {
        for (const std::string* id : *ids) {
          if (out.size() == k) return out;
          out.push_back(Hit{*id, 0.0});
        }
      }
    }
    return out;
  }

  const double qn = std::sqrt(qq);
  const bool full = query.size() == dim_;
  std::vector<double> qd;
  if (full) qd.assign(query.begin(), query.end());
  std::vector<std::pair<double, const std::string*>> scored;
  std::vector<double> dots;
  for (const Partition* p : parts) {
    const size_t n = p->ids.size();
    if (full && n > 0) {
      dots.resize(p->Blocks() * kBlockRows);
      DotBlocks(p->data.data(), p->Blocks(), qd.data(), dim_, dots.data());
    }
    for (size_t i = 0; i < n; ++i) {
      double sim = 0;
      if (full && p->norms[i] != 0) sim = dots[i] / (qn * p->norms[i]);
      scored.emplace_back(Sortable(sim * p->weights[i]), p->ids[i]);
    }
    for (size_t i = 0; i < p->odd_ids.size(); ++i) {
      scored.emplace_back(Sortable(CosineSim(query, p->odd_vecs[i]) * p->odd_weights[i]),
                          p->odd_ids[i]);
    }
  }
  auto better = [](const auto& a, const auto& b) { return a.first > b.first; };
  if (scored.size() > k) {
    std::nth_element(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k),
                     scored.end(), better);
    scored.resize(k);
  }
  std::sort(scored.begin(), scored.end(), better);
  out.reserve(scored.size());
  for (const auto& [score, id] : scored) out.push_back(Hit{*id, score});
  return out;
}

}  // namespace tamri::store
