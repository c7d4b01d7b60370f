#include "store/vector_index.h"

#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "store/int8_dot.h"
#include "store/snapshot_file.h"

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
                                                       const double* q, size_t dim, double* out) {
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

// A namespace's rows. Rows of the index's dimension sit in blocks of `width` interleaved rows:
// a small namespace holds one block just wide enough for its rows (1, 2 or 4), so it costs a few
// vectors rather than a full block; from kBlockRows / 2 + 1 rows on, blocks are kBlockRows wide
// and the SIMD kernel scores them.
struct VectorIndex::Partition {
  const std::string* name = nullptr;  // the key of parts_ (stable)
  size_t width = 0;                   // rows per block; 0 before the first row
  std::vector<float> data;
  std::vector<double> norms;  // √(row·row) per slot
  std::vector<double> weights;
  std::vector<const std::string*> ids;  // point at the keys of loc_ (stable)
  // Once blocks are full width: the int8 codes of each slot's row (CodeBlocks layout), with
  // their scales and errors (narrow blocks are always scored exactly and need none).
  std::vector<int8_t> codes;
  std::vector<float> code_scales;
  std::vector<float> code_errors;
  // Rows kept aside: empty vectors and other dimensions.
  std::vector<std::vector<float>> odd_vecs;
  std::vector<double> odd_weights;
  std::vector<const std::string*> odd_ids;

  size_t Blocks() const { return width == 0 ? 0 : (ids.size() + width - 1) / width; }
  bool empty() const { return ids.empty() && odd_ids.empty(); }
  // Element j of the row in `slot`.
  float& At(size_t dim, size_t slot, size_t j) {
    return data[(slot / width) * dim * width + j * width + slot % width];
  }
  float At(size_t dim, size_t slot, size_t j) const {
    return data[(slot / width) * dim * width + j * width + slot % width];
  }
};

namespace {

// The part of the buffer of `v` (its capacity) made of whole `align`-byte units.
template <class T>
std::span<std::byte> AlignedBuffer(const std::vector<T>& v, uintptr_t align) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(v.data());
  const uintptr_t end = begin + v.capacity() * sizeof(T);
  const uintptr_t first = (begin + align - 1) & ~(align - 1), last = end & ~(align - 1);
  if (last <= first) return {};
  return {reinterpret_cast<std::byte*>(first), last - first};
}

// The vectors and codes of a large namespace take gigabytes at a million rows. Backed by 4 KiB
// pages, filling them costs one page fault per page, which on a virtual machine was most of the
// time of opening a large store; transparent huge pages (where the system allows them on
// request) take 512 times fewer faults (the memory is still zeroed once). Small arrays are left
// alone.
template <class T>
void AdviseHugePages(const std::vector<T>& v) {
  const auto whole = AlignedBuffer(v, VectorIndex::kLargeBuffer);
  if (!whole.empty()) (void)madvise(whole.data(), whole.size(), MADV_HUGEPAGE);
}

// Makes room for `n` elements and advises huge pages for the new buffer.
template <class T>
void ReserveAdvised(std::vector<T>& v, size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  AdviseHugePages(v);
}

// Resizes `v` to `n` (> its size), growing the buffer geometrically.
template <class T>
void GrowAdvised(std::vector<T>& v, size_t n) {
  if (n > v.capacity()) ReserveAdvised(v, std::max(n, v.capacity() * 2));
  v.resize(n, T{});
}

// The block width for a namespace of `rows` rows.
size_t WidthFor(size_t rows) {
  size_t w = 1;
  while (w < rows && w < VectorIndex::kBlockRows) w *= 2;
  return w;
}

// Dot products of the rows of one narrow block, each summed in double precision in position
// order: the same arithmetic as DotBlockReference.
void DotNarrow(const float* block, size_t width, size_t rows, const double* q, size_t dim,
               double* out) {
  for (size_t r = 0; r < rows; ++r) {
    double s = 0;
    for (size_t j = 0; j < dim; ++j) s += static_cast<double>(block[j * width + r]) * q[j];
    out[r] = s;
  }
}

}  // namespace

VectorIndex::VectorIndex(size_t dim, Options options) : dim_(dim), options_(options) {}
VectorIndex::~VectorIndex() = default;

VectorIndex::Partition& VectorIndex::PartitionFor(const std::string& ns) {
  auto it = parts_.try_emplace(ns).first;
  if (!it->second) {
    it->second = std::make_unique<Partition>();
    it->second->name = &it->first;
  }
  return *it->second;
}

void VectorIndex::DropIfEmpty(Partition* part) {
  if (part->empty()) parts_.erase(*part->name);
}

// Lays the rows out in blocks of `width` (existing rows keep their slots), with room for
// `rows` rows.
void VectorIndex::Relayout(Partition& part, size_t width, size_t rows) {
  const size_t blocks = (rows + width - 1) / width;
  std::vector<float> data(blocks * dim_ * width, 0.0f);
  for (size_t slot = 0; slot < part.ids.size(); ++slot) {
    for (size_t j = 0; j < dim_; ++j) {
      data[(slot / width) * dim_ * width + j * width + slot % width] = part.At(dim_, slot, j);
    }
  }
  part.data = std::move(data);
  part.width = width;
  if (width == kBlockRows) {
    std::vector<float> row(dim_);
    for (size_t slot = part.code_scales.size(); slot < part.ids.size(); ++slot) {
      for (size_t j = 0; j < dim_; ++j) row[j] = part.At(dim_, slot, j);
      AddCodes(part, slot, row);
    }
  }
}

// Bytes of codes for `rows` rows: whole blocks.
size_t VectorIndex::CodeBytes(size_t rows) const {
  return (rows + CodeBlocks::kRows - 1) / CodeBlocks::kRows * CodeBlocks::BlockBytes(dim_);
}

void VectorIndex::AddCodes(Partition& part, size_t slot, std::span<const float> vec) {
  if (part.codes.size() < CodeBytes(slot + 1)) GrowAdvised(part.codes, CodeBytes(slot + 1));
  thread_local std::vector<int8_t> row;  // loading quantises every row: no allocation each
  row.resize(dim_);
  const Quantised qz = QuantiseInto(vec, row.data());
  CodeBlocks::Put(part.codes.data(), dim_, slot, row.data());
  part.code_scales.push_back(qz.scale);
  part.code_errors.push_back(qz.error);
}

void VectorIndex::Place(const std::string* id, Loc& loc, Partition& part,
                        std::span<const float> vec, double weight) {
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
  if (part.width < kBlockRows && slot + 1 > part.width) {
    Relayout(part, WidthFor(slot + 1), slot + 1);
  } else if (part.width == kBlockRows) {
    const size_t need = (slot / kBlockRows + 1) * dim_ * kBlockRows;
    if (part.data.size() < need) GrowAdvised(part.data, need);
  }
  part.ids.push_back(id);
  part.norms.push_back(std::sqrt(SumSquares(vec)));
  part.weights.push_back(weight);
  float* row = &part.At(dim_, slot, 0);
  for (size_t j = 0; j < dim_; ++j) row[j * part.width] = vec[j];
  if (part.width == kBlockRows) AddCodes(part, slot, vec);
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
  for (size_t j = 0; j < dim_; ++j) {
    if (slot != last) part.At(dim_, slot, j) = part.At(dim_, last, j);
    part.At(dim_, last, j) = 0.0f;
  }
  const bool coded = !part.code_scales.empty();
  if (slot != last) {
    if (coded) {
      std::vector<int8_t> row(dim_);
      CodeBlocks::Get(part.codes.data(), dim_, last, row.data());
      CodeBlocks::Put(part.codes.data(), dim_, slot, row.data());
      part.code_scales[slot] = part.code_scales[last];
      part.code_errors[slot] = part.code_errors[last];
    }
    part.norms[slot] = part.norms[last];
    part.weights[slot] = part.weights[last];
    part.ids[slot] = part.ids[last];
    loc_[*part.ids[slot]].slot = static_cast<uint32_t>(slot);
  }
  if (coded) {
    part.codes.resize(CodeBytes(last));
    part.code_scales.pop_back();
    part.code_errors.pop_back();
  }
  part.norms.pop_back();
  part.weights.pop_back();
  part.ids.pop_back();
  // A narrow block keeps its size (it is at most half a full one); full blocks are let go.
  if (part.width == kBlockRows) part.data.resize(part.Blocks() * dim_ * kBlockRows);
}

void VectorIndex::Upsert(const std::string& id, const std::string& ns, std::span<const float> vec,
                         double weight) {
  // One lookup of the id: a bulk load adds a million of them.
  auto [it, fresh] = loc_.try_emplace(id);
  Partition* old_part = nullptr;
  if (!fresh) {
    old_part = it->second.part;
    RemoveAt(it->second);
  }
  Partition& part = PartitionFor(ns);
  Place(&it->first, it->second, part, vec, weight);
  if (old_part != nullptr && old_part != &part) DropIfEmpty(old_part);
}

bool VectorIndex::SetVector(const std::string& id, std::span<const float> vec) {
  auto it = loc_.find(id);
  if (it == loc_.end()) return false;
  Loc loc = it->second;
  const double weight = loc.odd ? loc.part->odd_weights[loc.slot] : loc.part->weights[loc.slot];
  RemoveAt(loc);
  Place(&it->first, it->second, *loc.part, vec, weight);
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
  Partition* part = it->second.part;
  RemoveAt(it->second);
  loc_.erase(it);
  DropIfEmpty(part);
}

void VectorIndex::Reserve(const std::string& ns, size_t rows) {
  Partition& p = PartitionFor(ns);
  const size_t total = p.ids.size() + rows;
  if (WidthFor(total) == kBlockRows) {
    if (p.width != kBlockRows) Relayout(p, kBlockRows, p.ids.size());
    ReserveAdvised(p.data, (total + kBlockRows - 1) / kBlockRows * dim_ * kBlockRows);
  }
  if (p.width == kBlockRows) {
    ReserveAdvised(p.codes, CodeBytes(total));
    p.code_scales.reserve(total);
    p.code_errors.reserve(total);
  }
  p.norms.reserve(total);
  p.weights.reserve(total);
  p.ids.reserve(total);
  loc_.reserve(loc_.size() + rows);
}

std::vector<std::span<std::byte>> VectorIndex::LargeBuffers() {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  std::vector<std::span<std::byte>> out;
  auto add = [&](const auto& v) {
    if (v.capacity() * sizeof(v[0]) < kLargeBuffer) return;
    if (auto whole = AlignedBuffer(v, page); !whole.empty()) out.push_back(whole);
  };
  for (const auto& [ns, p] : parts_) {
    add(p->data);
    add(p->codes);
  }
  return out;
}

namespace {

// Faults pages in as if written, without writing (Linux 5.14); older kernels refuse it and a load
// faults its pages as it goes.
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif

// The format of Save's files; a change of layout takes a new magic.
constexpr std::string_view kSnapshotMagic = "TMRVIDX1";

}  // namespace

// Pieces of 2 MiB: the kernel holds the process's memory map lock for the whole of one call, and
// a thread that maps memory meanwhile (any large malloc) would wait behind it, then hold up every
// page fault queued behind it in turn. At a million rows one call over a whole buffer took 13 s
// with the loader stalled. A piece is also short enough for a thread to take while it waits.
PageFaulter::PageFaulter(std::span<const std::span<std::byte>> buffers) {
  for (std::span<std::byte> b : buffers) {
    for (size_t at = 0; at < b.size(); at += kPiece) {
      pieces_.push_back(b.subspan(at, std::min(kPiece, b.size() - at)));
    }
  }
}

bool PageFaulter::FaultNext() {
  const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (i >= pieces_.size()) return false;
  (void)madvise(pieces_[i].data(), pieces_[i].size(), kPopulateWrite);
  return true;
}

// The body of a snapshot: the dimension; the partitions' names and sizes; every partition's
// ids; every partition's vectors, norms, weights and codes; then the rows kept aside. Sizes come
// first so that a load reserves every buffer (and has it faulted in on another thread) before
// it reads the ids.
Status VectorIndex::Save(const std::string& path, std::string_view stamp) const {
  auto out = SnapshotWriter::Create(path, kSnapshotMagic, stamp);
  if (!out.ok()) return out.status();
  SnapshotWriter& w = **out;
  std::vector<const Partition*> parts;
  for (const auto& [name, p] : parts_) {
    if (!p->empty()) parts.push_back(p.get());
  }
  w.PutU64(dim_);
  w.PutU64(parts.size());
  for (const Partition* p : parts) {
    w.PutString(*p->name);
    w.PutU64(p->width);
    w.PutU64(p->ids.size());
    w.PutU64(p->data.size());
    w.PutU64(p->codes.size());
    w.PutU64(p->odd_ids.size());
  }
  for (const Partition* p : parts) {
    for (const std::string* id : p->ids) w.PutString(*id);
  }
  for (const Partition* p : parts) {
    w.PutArray(std::span<const float>(p->data));
    w.PutArray(std::span<const double>(p->norms));
    w.PutArray(std::span<const double>(p->weights));
    w.PutArray(std::span<const int8_t>(p->codes));
    w.PutArray(std::span<const float>(p->code_scales));
    w.PutArray(std::span<const float>(p->code_errors));
  }
  for (const Partition* p : parts) {
    for (size_t i = 0; i < p->odd_ids.size(); ++i) {
      w.PutString(*p->odd_ids[i]);
      w.PutU64(p->odd_vecs[i].size());
      w.PutArray(std::span<const float>(p->odd_vecs[i]));
      w.PutArray(std::span<const double>(&p->odd_weights[i], 1));
    }
  }
  return w.Finish();
}

Status VectorIndex::Load(const std::string& path, std::string_view stamp) {
  Clear();
  auto in = SnapshotReader::Open(path, kSnapshotMagic, stamp);
  if (!in.ok()) return in.status();
  std::jthread prefault;
  Status s = LoadBody(**in, prefault);
  if (prefault.joinable()) prefault.join();
  if (s.ok()) s = (*in)->Finish();
  if (!s.ok()) Clear();
  return s;
}

Status VectorIndex::LoadBody(SnapshotReader& in, std::jthread& prefault) {
  uint64_t dim = 0, nparts = 0;
  if (Status s = in.GetU64(dim); !s.ok()) return s;
  if (dim != dim_) return in.Corrupt("vectors of another dimension");
  // Each partition's entry takes at least its name's length and five sizes.
  if (Status s = in.GetCount(nparts, 6 * sizeof(uint64_t)); !s.ok()) return s;
  struct Sizes {
    Partition* part;
    uint64_t rows, data, codes, odd;
  };
  std::vector<Sizes> sizes;
  sizes.reserve(nparts);
  uint64_t total_rows = 0;
  for (uint64_t i = 0; i < nparts; ++i) {
    std::string name;
    uint64_t width = 0;
    Sizes z{};
    for (Status s : {in.GetString(name), in.GetU64(width), in.GetCount(z.rows, sizeof(uint64_t)),
                     in.GetCount(z.data, sizeof(float)), in.GetCount(z.codes, 1),
                     in.GetCount(z.odd, sizeof(uint64_t))}) {
      if (!s.ok()) return s;
    }
    if (parts_.count(name) > 0) return in.Corrupt("a namespace twice");
    // The layouts Place, Relayout and RemoveAt leave behind: a narrow block (1, 2 or 4 rows
    // wide, holding at most its width) keeps its size; full-width blocks are whole and coded.
    const bool narrow = width == 1 || width == 2 || width == 4;
    const bool layout_ok = width == 0 ? z.rows == 0 && z.data == 0 && z.codes == 0
                           : narrow   ? z.rows <= width && z.data == dim_ * width && z.codes == 0
                           : width == kBlockRows ? z.data == (z.rows + kBlockRows - 1) /
                                                                 kBlockRows * dim_ * kBlockRows &&
                                                       z.codes == CodeBytes(z.rows)
                                                 : false;
    if (!layout_ok) return in.Corrupt("a namespace's layout does not hold together");
    if (z.data > in.left() / sizeof(float) || z.codes > in.left()) {
      return in.Corrupt("array longer than the file");
    }
    z.part = &PartitionFor(name);
    z.part->width = width;
    total_rows += z.rows + z.odd;
    sizes.push_back(z);
  }
  for (const Sizes& z : sizes) {
    ReserveAdvised(z.part->data, z.data);
    ReserveAdvised(z.part->codes, z.codes);
  }
  if (auto buffers = LargeBuffers(); !buffers.empty()) {
    prefault = std::jthread([buffers = std::move(buffers)] {
      PageFaulter faulter(buffers);
      while (faulter.FaultNext()) {
      }
    });
  }
  loc_.reserve(total_rows);
  // Places the id of one row and returns its key's stable address.
  auto place = [&](Partition* part, bool odd, size_t slot) -> Result<const std::string*> {
    std::string id;
    if (Status s = in.GetString(id); !s.ok()) return s;
    auto [it, fresh] = loc_.try_emplace(std::move(id));
    if (!fresh) return in.Corrupt("an id twice");
    it->second = Loc{part, odd, static_cast<uint32_t>(slot)};
    return &it->first;
  };
  for (const Sizes& z : sizes) {
    z.part->ids.reserve(z.rows);
    for (uint64_t slot = 0; slot < z.rows; ++slot) {
      auto id = place(z.part, false, slot);
      if (!id.ok()) return id.status();
      z.part->ids.push_back(*id);
    }
  }
  for (const Sizes& z : sizes) {
    Partition& p = *z.part;
    const bool coded = z.codes > 0;
    for (Status s : {in.GetVector(p.data, z.data), in.GetVector(p.norms, z.rows),
                     in.GetVector(p.weights, z.rows), in.GetVector(p.codes, z.codes),
                     in.GetVector(p.code_scales, coded ? z.rows : 0),
                     in.GetVector(p.code_errors, coded ? z.rows : 0)}) {
      if (!s.ok()) return s;
    }
  }
  for (const Sizes& z : sizes) {
    Partition& p = *z.part;
    for (uint64_t slot = 0; slot < z.odd; ++slot) {
      auto id = place(z.part, true, slot);
      if (!id.ok()) return id.status();
      uint64_t len = 0;
      double weight = 0;
      std::vector<float> vec;
      for (Status s : {in.GetCount(len, sizeof(float)), in.GetVector(vec, len),
                       in.GetArray(std::span<double>(&weight, 1))}) {
        if (!s.ok()) return s;
      }
      p.odd_ids.push_back(*id);
      p.odd_vecs.push_back(std::move(vec));
      p.odd_weights.push_back(weight);
    }
    if (p.empty()) return in.Corrupt("an empty namespace");
  }
  return Status::OK();
}

bool VectorIndex::Contains(const std::string& id) const { return loc_.count(id) > 0; }

size_t VectorIndex::MemoryBytes() const {
  size_t n = loc_.bucket_count() * sizeof(void*);
  for (const auto& [id, loc] : loc_)
    n += sizeof(id) + sizeof(loc) + 2 * sizeof(void*) + id.capacity();
  for (const auto& [ns, p] : parts_) {
    n += sizeof(Partition) + ns.capacity() + 4 * sizeof(void*) +
         p->data.capacity() * sizeof(float) + p->norms.capacity() * sizeof(double) +
         p->weights.capacity() * sizeof(double) + p->ids.capacity() * sizeof(void*) +
         p->codes.capacity() + (p->code_scales.capacity() + p->code_errors.capacity()) * 4;
    for (const auto& v : p->odd_vecs) n += v.capacity() * sizeof(float) + sizeof(v);
  }
  return n;
}

void VectorIndex::Clear() {
  loc_.clear();
  parts_.clear();
}

std::vector<float> VectorIndex::Vector(const std::string& id) const {
  auto it = loc_.find(id);
  if (it == loc_.end()) return {};
  const Loc& loc = it->second;
  const Partition& p = *loc.part;
  if (loc.odd) return p.odd_vecs[loc.slot];
  std::vector<float> row(dim_);
  for (size_t j = 0; j < dim_; ++j) row[j] = p.At(dim_, loc.slot, j);
  return row;
}

double VectorIndex::Score(std::span<const float> query, const std::string& id) const {
  auto it = loc_.find(id);
  if (it == loc_.end()) return 0;
  const Loc& loc = it->second;
  const Partition& p = *loc.part;
  const double weight = loc.odd ? p.odd_weights[loc.slot] : p.weights[loc.slot];
  return CosineSim(query, Vector(id)) * weight;
}

void VectorIndex::SetScanThreads(size_t threads) {
  pool_ = std::make_unique<ScanPool>(threads);
  if (pool_->threads() == 1) pool_.reset();
}

std::vector<const VectorIndex::Partition*> VectorIndex::PartitionsOf(const std::string& ns) const {
  std::vector<const Partition*> parts;
  if (ns.empty()) {
    for (const auto& [name, p] : parts_) parts.push_back(p.get());
  } else if (auto it = parts_.find(ns); it != parts_.end()) {
    parts.push_back(it->second.get());
  }
  return parts;
}

namespace {

struct Scored {
  double score;
  const std::string* id;
};

// Best score first, equal scores by id, so every way of reaching the top rows orders them alike.
bool Better(const Scored& a, const Scored& b) {
  if (a.score != b.score) return a.score > b.score;
  return *a.id < *b.id;
}

std::vector<VectorIndex::Hit> TopK(std::vector<Scored>& scored, size_t k) {
  if (scored.size() > k) {
    std::nth_element(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end(),
                     Better);
    scored.resize(k);
  }
  std::sort(scored.begin(), scored.end(), Better);
  std::vector<VectorIndex::Hit> out;
  out.reserve(scored.size());
  for (const auto& [score, id] : scored) out.push_back(VectorIndex::Hit{*id, score});
  return out;
}

// A row that the code pass could not rule out, with the highest score it may have.
struct Candidate {
  double high;
  uint32_t part;
  uint32_t slot;
};

// The code pass of one stripe of rows: the rows that may still reach the top k, and the k highest
// lower bounds seen (a min-heap), whose least is a score that k rows are sure to reach.
struct Stripe {
  std::vector<Candidate> candidates;
  std::vector<double> lows;

  double Floor(size_t k) const {
    return lows.size() < k ? -std::numeric_limits<double>::infinity() : lows.front();
  }
  void Offer(double low, double high, uint32_t part, uint32_t slot, size_t k) {
    if (high >= Floor(k)) candidates.push_back({high, part, slot});
    if (lows.size() < k) {
      lows.push_back(low);
      std::push_heap(lows.begin(), lows.end(), std::greater<>());
    } else if (low > lows.front()) {
      std::pop_heap(lows.begin(), lows.end(), std::greater<>());
      lows.back() = low;
      std::push_heap(lows.begin(), lows.end(), std::greater<>());
    }
  }
};

// Codes beyond this length could overflow the int32 sums of the int8 kernel.
constexpr size_t kMaxCodedDim = 65536;
// Code blocks per call of the int8 kernel.
constexpr size_t kCodeChunkBlocks = 16;

}  // namespace

// One search: the query in the forms the passes need, and the rows scored exactly so far.
struct VectorIndex::Scan {
  const VectorIndex& index;
  std::span<const float> query;
  size_t k;
  bool full = false;  // the query has the index's dimension
  double qn = 0;      // √(query·query)
  std::vector<double> qd;
  std::vector<Scored> scored;
  std::vector<double> dots;

  double ScoreOf(const Partition& p, size_t slot, double dot) const {
    double sim = 0;
    if (full && p.norms[slot] != 0) sim = dot / (qn * p.norms[slot]);
    return Sortable(sim * p.weights[slot]);
  }

  void Odd(const Partition& p) {
    for (size_t i = 0; i < p.odd_ids.size(); ++i) {
      scored.push_back(
          {Sortable(CosineSim(query, p.odd_vecs[i]) * p.odd_weights[i]), p.odd_ids[i]});
    }
  }

  // Every row of `p`, exactly.
  void Exact(const Partition& p) {
    const size_t n = p.ids.size(), dim = index.dim_;
    if (full && n > 0) {
      dots.resize(p.Blocks() * p.width);
      if (p.width == kBlockRows) {
        DotBlocks(p.data.data(), p.Blocks(), qd.data(), dim, dots.data());
      } else {
        DotNarrow(p.data.data(), p.width, n, qd.data(), dim, dots.data());
      }
    }
    for (size_t i = 0; i < n; ++i) scored.push_back({ScoreOf(p, i, full ? dots[i] : 0), p.ids[i]});
    Odd(p);
  }

  // The rows in `slots` (ascending) of a partition of full blocks, exactly: each block they sit
  // in goes through the same kernel as Exact, so the scores are bit-identical.
  void Rescore(const Partition& p, std::span<const uint32_t> slots) {
    const size_t stride = index.dim_ * kBlockRows;
    double block_dots[kBlockRows];
    size_t block = SIZE_MAX;
    for (uint32_t slot : slots) {
      if (slot / kBlockRows != block) {
        block = slot / kBlockRows;
        DotBlocks(p.data.data() + block * stride, 1, qd.data(), index.dim_, block_dots);
      }
      scored.push_back({ScoreOf(p, slot, block_dots[slot % kBlockRows]), p.ids[slot]});
    }
  }

  bool TwoStage(const std::vector<const Partition*>& parts);
};

// The code pass scores row i as r = scale_i × scale_q × (codes_i · codes_q) / (|q| |x_i|). With
// x̂ and q̂ the vectors the codes stand for, x·q − x̂·q̂ = x·(q − q̂) + (x − x̂)·q̂, so by
// Cauchy-Schwarz the exact cosine lies within e = (|x| |q − q̂| + |x − x̂| |q̂|) / (|q| |x|) of r
// (widened a little for rounding). Rows whose upper bound stays below the k-th best lower bound
// cannot be among the top k; the rest are scored exactly.
bool VectorIndex::Scan::TwoStage(const std::vector<const Partition*>& parts) {
  const size_t dim = index.dim_;
  std::vector<const Partition*> coded;  // partitions of full blocks
  size_t rows = 0;
  for (const Partition* p : parts) {
    if (p->width == kBlockRows) {
      coded.push_back(p);
      rows += p->ids.size();
    }
  }
  if (!full || dim > kMaxCodedDim || rows < index.options_.two_stage_min_rows) return false;
  std::vector<int8_t> qc(CodeBlocks::Groups(dim) * 4, 0);
  const Quantised qz = QuantiseInto(query, qc.data());
  if (!std::isfinite(qz.error)) return false;
  const std::vector<uint32_t> groups = ActiveGroups(qc.data(), dim);
  double code_sq = 0;
  for (int8_t c : qc) code_sq += static_cast<double>(c) * c;
  const double q_hat = qz.scale * std::sqrt(code_sq);

  for (const Partition* p : parts) {
    if (p->width == kBlockRows) {
      Odd(*p);
    } else {
      Exact(*p);
    }
  }

  // Stripes of whole code blocks, numbered across the partitions.
  constexpr size_t kRows = CodeBlocks::kRows;
  size_t blocks = 0;
  for (const Partition* p : coded) blocks += (p->ids.size() + kRows - 1) / kRows;
  size_t stripes = 1;
  if (index.pool_) {
    stripes = std::clamp<size_t>(rows / std::max<size_t>(index.options_.rows_per_thread, 1), 1,
                                 index.pool_->threads());
  }
  std::vector<Stripe> work(stripes);
  const size_t block_bytes = CodeBlocks::BlockBytes(dim);
  auto scan_stripe = [&](size_t s) {
    Stripe& st = work[s];
    const size_t begin = blocks * s / stripes, end = blocks * (s + 1) / stripes;
    int32_t code_dots[kCodeChunkBlocks * kRows];
    size_t base = 0;  // global block number of the first block of coded[pi]
    for (size_t pi = 0; pi < coded.size() && base < end; ++pi) {
      const Partition& p = *coded[pi];
      const size_t n = p.ids.size(), nb = (n + kRows - 1) / kRows;
      const size_t from = std::max(begin, base) - base, to = std::min(end, base + nb) - base;
      base += nb;
      for (size_t c = from; c < to; c += kCodeChunkBlocks) {
        const size_t count = std::min(kCodeChunkBlocks, to - c);
        DotInt8Blocks(p.codes.data() + c * block_bytes, count, dim, qc.data(), groups, code_dots);
        const size_t first = c * kRows, last = std::min(n, (c + count) * kRows);
        for (size_t i = first; i < last; ++i) {
          const int32_t code_dot = code_dots[i - first];
          const double norm = p.norms[i], w = p.weights[i];
          double lo = 0, hi = 0;
          if (norm != 0) {
            const double scale = qn * norm;
            const double approx = double{p.code_scales[i]} * qz.scale * code_dot / scale;
            const double err =
                (norm * qz.error + double{p.code_errors[i]} * q_hat) / scale * (1 + 1e-6) + 1e-9;
            lo = approx - err;
            hi = approx + err;
          }
          double low = lo * w, high = hi * w;
          if (w < 0) std::swap(low, high);
          if (!std::isfinite(low) || !std::isfinite(high)) {
            low = -std::numeric_limits<double>::infinity();
            high = std::numeric_limits<double>::infinity();
          }
          st.Offer(low, high, static_cast<uint32_t>(pi), static_cast<uint32_t>(i), k);
        }
      }
    }
  };
  if (stripes == 1) {
    scan_stripe(0);
  } else {
    index.pool_->ParallelFor(stripes, scan_stripe);
  }

  // Any k rows scored so far, exactly or by a lower bound, set the floor the rest must reach.
  std::vector<double> lows;
  for (const Scored& s : scored) lows.push_back(s.score);
  for (const Stripe& st : work) lows.insert(lows.end(), st.lows.begin(), st.lows.end());
  double floor = -std::numeric_limits<double>::infinity();
  if (lows.size() >= k) {
    std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(k - 1), lows.end(),
                     std::greater<>());
    floor = lows[k - 1];
  }
  std::vector<std::vector<uint32_t>> slots(coded.size());
  for (const Stripe& st : work) {
    for (const Candidate& c : st.candidates) {
      if (c.high >= floor) slots[c.part].push_back(c.slot);
    }
  }
  for (size_t pi = 0; pi < coded.size(); ++pi) {
    std::sort(slots[pi].begin(), slots[pi].end());
    Rescore(*coded[pi], slots[pi]);
  }
  return true;
}

std::vector<VectorIndex::Hit> VectorIndex::Run(std::span<const float> query, size_t k,
                                               const std::string& ns, bool two_stage) const {
  if (k == 0) return {};
  const std::vector<const Partition*> parts = PartitionsOf(ns);
  const double qq = SumSquares(query);
  if (qq == 0 && !std::isnan(qq)) {
    // Every similarity is 0: any k rows answer, no dot products needed.
    std::vector<Hit> out;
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

  Scan scan{*this, query, k, false, 0, {}, {}, {}};
  scan.qn = std::sqrt(qq);
  scan.full = query.size() == dim_;
  if (scan.full) scan.qd.assign(query.begin(), query.end());
  if (!two_stage || !scan.TwoStage(parts)) {
    for (const Partition* p : parts) scan.Exact(*p);
  }
  return TopK(scan.scored, k);
}

std::vector<VectorIndex::Hit> VectorIndex::Search(std::span<const float> query, size_t k,
                                                  const std::string& ns) const {
  return Run(query, k, ns, true);
}

std::vector<VectorIndex::Hit> VectorIndex::SearchExact(std::span<const float> query, size_t k,
                                                       const std::string& ns) const {
  return Run(query, k, ns, false);
}

}  // namespace tamri::store
