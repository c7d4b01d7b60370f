#include "store/int8_dot.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tamri::store {

// Sums run in four interleaved double-precision partial sums (loading a store quantises every
// row, so this is on the path of opening it); the bound is rounded up to the next float, far
// more than the order of a double-precision sum can change it. A code is v[j] / scale rounded
// in float precision: which code a value gets does not matter to the bound, which is summed
// from the codes actually chosen. The AVX2 passes keep the four partial sums in the four lanes
// of one register, so they add the same terms in the same order and give the same result.
namespace {

// Adding and taking away 1.5 × 2^23 rounds a float below 2^22 in size to the nearest integer
// (ties to even), without a library call; clamping first keeps it in range.
constexpr float kRound = 12582912.0f;

float CodeOf(float f, float inv) {
  const float c = std::clamp(f * inv, -127.0f, 127.0f);
  return (c + kRound) - kRound;
}

// The largest magnitude (NaN elements left out) and the sum of squares.
struct Sizes {
  float max_abs = 0;
  double sum_sq = 0;
};

Sizes SizesPlain(std::span<const float> v) {
  const size_t n = v.size();
  Sizes z;
  double sq[4] = {0, 0, 0, 0};
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    for (size_t i = 0; i < 4; ++i) {
      const float f = v[j + i];
      z.max_abs = std::max(z.max_abs, std::fabs(f));
      sq[i] += static_cast<double>(f) * f;
    }
  }
  for (; j < n; ++j) {
    z.max_abs = std::max(z.max_abs, std::fabs(v[j]));
    sq[0] += static_cast<double>(v[j]) * v[j];
  }
  z.sum_sq = (sq[0] + sq[1]) + (sq[2] + sq[3]);
  return z;
}

// Writes the codes and returns the sum of squared losses.
double CodesPlain(std::span<const float> v, float scale, int8_t* codes) {
  const size_t n = v.size();
  const float inv = 1.0f / scale;
  const double dscale = scale;
  double err[4] = {0, 0, 0, 0};
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    for (size_t i = 0; i < 4; ++i) {
      const float c = CodeOf(v[j + i], inv);
      codes[j + i] = static_cast<int8_t>(c);
      const double d = v[j + i] - dscale * c;
      err[i] += d * d;
    }
  }
  for (; j < n; ++j) {
    const float c = CodeOf(v[j], inv);
    codes[j] = static_cast<int8_t>(c);
    const double d = v[j] - dscale * c;
    err[0] += d * d;
  }
  return (err[0] + err[1]) + (err[2] + err[3]);
}

// The four lanes' sums as the plain loops' four partial sums: `tail` adds the terms past the
// last whole four to the first, one by one, then the four are added up.
template <class Tail>
__attribute__((target("avx2"))) double LaneSum(__m256d acc, const Tail& tail) {
  alignas(32) double s[4];
  _mm256_store_pd(s, acc);
  tail(s[0]);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

__attribute__((target("avx2"))) Sizes SizesAvx2(std::span<const float> v) {
  const size_t n = v.size();
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 top = _mm_setzero_ps();
  __m256d sq = _mm256_setzero_pd();
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m128 f = _mm_loadu_ps(v.data() + j);
    top = _mm_max_ps(_mm_and_ps(f, magnitude), top);  // keeps `top` where f is NaN
    const __m256d d = _mm256_cvtps_pd(f);
    sq = _mm256_add_pd(sq, _mm256_mul_pd(d, d));
  }
  alignas(16) float t[4];
  _mm_store_ps(t, top);
  Sizes z;
  z.max_abs = std::max(std::max(t[0], t[1]), std::max(t[2], t[3]));
  for (size_t k = j; k < n; ++k) z.max_abs = std::max(z.max_abs, std::fabs(v[k]));
  z.sum_sq = LaneSum(sq, [&](double& s0) {
    for (size_t k = j; k < n; ++k) s0 += static_cast<double>(v[k]) * v[k];
  });
  return z;
}

__attribute__((target("avx2"))) double CodesAvx2(std::span<const float> v, float scale,
                                                 int8_t* codes) {
  const size_t n = v.size();
  const float inv = 1.0f / scale;
  const __m128 vinv = _mm_set1_ps(inv), lo = _mm_set1_ps(-127.0f), hi = _mm_set1_ps(127.0f),
               round = _mm_set1_ps(kRound);
  const __m256d dscale = _mm256_set1_pd(scale);
  __m256d err = _mm256_setzero_pd();
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m128 f = _mm_loadu_ps(v.data() + j);
    const __m128 clamped = _mm_min_ps(_mm_max_ps(_mm_mul_ps(f, vinv), lo), hi);
    const __m128 c = _mm_sub_ps(_mm_add_ps(clamped, round), round);
    const __m128i wide = _mm_cvttps_epi32(c);
    const __m128i narrow = _mm_packs_epi32(wide, wide);
    const int32_t packed = _mm_cvtsi128_si32(_mm_packs_epi16(narrow, narrow));
    std::memcpy(codes + j, &packed, 4);
    const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(f), _mm256_mul_pd(dscale, _mm256_cvtps_pd(c)));
    err = _mm256_add_pd(err, _mm256_mul_pd(d, d));
  }
  return LaneSum(err, [&](double& s0) {
    for (; j < n; ++j) {
      const float c = CodeOf(v[j], inv);
      codes[j] = static_cast<int8_t>(c);
      const double d = v[j] - static_cast<double>(scale) * c;
      s0 += d * d;
    }
  });
}

}  // namespace

Quantised QuantiseWith(bool avx2, std::span<const float> v, int8_t* codes) {
  const size_t n = v.size();
  const Sizes z = avx2 ? SizesAvx2(v) : SizesPlain(v);
  auto up = [](double x) {
    return std::nextafter(static_cast<float>(x), std::numeric_limits<float>::infinity());
  };
  const float scale = static_cast<float>(static_cast<double>(z.max_abs) / 127.0);
  // A NaN or infinite element makes the sum of squares non-finite (finite floats cannot
  // overflow a double when squared and summed).
  if (!std::isfinite(z.sum_sq) || !std::isnormal(scale)) {
    std::fill(codes, codes + n, int8_t{0});
    if (!std::isfinite(z.sum_sq)) return {0.0f, std::numeric_limits<float>::infinity()};
    return {0.0f, z.max_abs == 0 ? 0.0f : up(std::sqrt(z.sum_sq))};
  }
  return {scale, up(std::sqrt(avx2 ? CodesAvx2(v, scale, codes) : CodesPlain(v, scale, codes)))};
}

Quantised QuantiseInto(std::span<const float> v, int8_t* codes) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return QuantiseWith(avx2, v, codes);
}

int32_t DotInt8Reference(const int8_t* a, const int8_t* b, size_t n) {
  int32_t s = 0;
  for (size_t j = 0; j < n; ++j) s += int32_t{a[j]} * int32_t{b[j]};
  return s;
}

void CodeBlocks::Put(int8_t* blocks, size_t dim, size_t row, const int8_t* codes) {
  int8_t* block = blocks + row / kRows * BlockBytes(dim) + row % kRows * 4;
  size_t j = 0;
  for (; j + 4 <= dim; j += 4) std::memcpy(block + j * kRows, codes + j, 4);
  for (; j < dim; ++j) block[j / 4 * 4 * kRows + j % 4] = codes[j];
}

void CodeBlocks::Get(const int8_t* blocks, size_t dim, size_t row, int8_t* codes) {
  const int8_t* block = blocks + row / kRows * BlockBytes(dim) + row % kRows * 4;
  for (size_t j = 0; j < dim; ++j) codes[j] = block[j / 4 * 4 * kRows + j % 4];
}

std::vector<uint32_t> ActiveGroups(const int8_t* q, size_t dim) {
  std::vector<uint32_t> out;
  for (size_t g = 0; g * 4 < dim; ++g) {
    bool any = false;
    for (size_t j = g * 4; j < std::min(dim, g * 4 + 4); ++j) any = any || q[j] != 0;
    if (any) out.push_back(static_cast<uint32_t>(g));
  }
  return out;
}

namespace {

constexpr size_t kRows = CodeBlocks::kRows;

int32_t QueryGroup(const int8_t* q, uint32_t g) {
  int32_t v;
  std::memcpy(&v, q + size_t{g} * 4, 4);
  return v;
}

void DotBlocksScalar(const int8_t* blocks, size_t count, size_t dim, const int8_t* q,
                     std::span<const uint32_t> groups, int32_t* out) {
  const size_t bytes = CodeBlocks::BlockBytes(dim);
  for (size_t b = 0; b < count; ++b) {
    int32_t* acc = out + b * kRows;
    std::fill(acc, acc + kRows, 0);
    for (uint32_t g : groups) {
      const int8_t* grp = blocks + b * bytes + size_t{g} * 4 * kRows;
      const int8_t* qg = q + size_t{g} * 4;
      for (size_t r = 0; r < kRows; ++r) {
        for (size_t i = 0; i < 4; ++i) acc[r] += int32_t{grp[r * 4 + i]} * int32_t{qg[i]};
      }
    }
  }
}

// A group's lines are 16 KiB (one block) apart for 1024 dimensions, too far for the hardware
// prefetcher to follow; the kernels ask for the same group of a block further on themselves.
constexpr size_t kPrefetchBlocks = 2;

inline void PrefetchGroup(const int8_t* grp) {
  for (size_t line = 0; line < 4 * kRows; line += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(grp + line), _MM_HINT_T0);
  }
}

// Eight rows × 4 codes of one group times the query's 4 codes: the query's sign moves onto the
// row (sign_epi8), maddubs multiplies |q| (unsigned) by ±row (signed) into pairs that fit an
// int16 (at most 2 × 127 × 127), and madd adds the two pairs of each row into its int32 lane.
__attribute__((target("avx2"))) void DotBlocksAvx2(const int8_t* blocks, size_t count, size_t dim,
                                                   const int8_t* q,
                                                   std::span<const uint32_t> groups,
                                                   int32_t* out) {
  const size_t bytes = CodeBlocks::BlockBytes(dim);
  const __m256i ones = _mm256_set1_epi16(1);
  for (size_t b = 0; b < count; ++b) {
    const int8_t* block = blocks + b * bytes;
    __m256i acc[kRows / 8];
    for (auto& a : acc) a = _mm256_setzero_si256();
    for (uint32_t g : groups) {
      const __m256i qv = _mm256_set1_epi32(QueryGroup(q, g));
      const __m256i qa = _mm256_abs_epi8(qv);
      const int8_t* grp = block + size_t{g} * 4 * kRows;
      if (b + kPrefetchBlocks < count) PrefetchGroup(grp + kPrefetchBlocks * bytes);
      for (size_t i = 0; i < kRows / 8; ++i) {
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(grp + i * 32));
        const __m256i p16 = _mm256_maddubs_epi16(qa, _mm256_sign_epi8(r, qv));
        acc[i] = _mm256_add_epi32(acc[i], _mm256_madd_epi16(p16, ones));
      }
    }
    for (size_t i = 0; i < kRows / 8; ++i) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b * kRows + i * 8), acc[i]);
    }
  }
}

// The VNNI instruction multiplies unsigned bytes by signed ones, so the rows' codes are biased
// into [1, 255] by flipping their sign bit (c ^ 0x80 = c + 128 as an unsigned byte) and the bias
// is taken off at the end: Σ (c + 128) q = Σ c q + 128 Σ q (the groups left out have q = 0).
// Four products are summed straight into an int32 lane, nothing saturates; the biased sum stays
// inside int32 while dim × 255 × 127 does (dim ≤ 65 536).
constexpr size_t kVnniMaxDim = 65536;

__attribute__((target("avx512f,avx512bw,avx512vnni"))) void DotBlocksVnni(
    const int8_t* blocks, size_t count, size_t dim, const int8_t* q,
    std::span<const uint32_t> groups, int32_t* out) {
  const size_t bytes = CodeBlocks::BlockBytes(dim);
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  int32_t q_sum = 0;
  for (uint32_t g : groups) {
    for (size_t i = 0; i < 4; ++i) q_sum += q[size_t{g} * 4 + i];
  }
  const __m512i offset = _mm512_set1_epi32(128 * q_sum);
  for (size_t b = 0; b < count; ++b) {
    const int8_t* block = blocks + b * bytes;
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
    for (uint32_t g : groups) {
      const __m512i qv = _mm512_set1_epi32(QueryGroup(q, g));
      const int8_t* grp = block + size_t{g} * 4 * kRows;
      if (b + kPrefetchBlocks < count) PrefetchGroup(grp + kPrefetchBlocks * bytes);
      a0 = _mm512_dpbusd_epi32(a0, _mm512_xor_si512(_mm512_loadu_si512(grp), bias), qv);
      a1 = _mm512_dpbusd_epi32(a1, _mm512_xor_si512(_mm512_loadu_si512(grp + 64), bias), qv);
      a2 = _mm512_dpbusd_epi32(a2, _mm512_xor_si512(_mm512_loadu_si512(grp + 128), bias), qv);
      a3 = _mm512_dpbusd_epi32(a3, _mm512_xor_si512(_mm512_loadu_si512(grp + 192), bias), qv);
    }
    int32_t* o = out + b * kRows;
    _mm512_storeu_si512(o, _mm512_sub_epi32(a0, offset));
    _mm512_storeu_si512(o + 16, _mm512_sub_epi32(a1, offset));
    _mm512_storeu_si512(o + 32, _mm512_sub_epi32(a2, offset));
    _mm512_storeu_si512(o + 48, _mm512_sub_epi32(a3, offset));
  }
}

std::vector<Int8Kernel> DetectKernels() {
  std::vector<Int8Kernel> kernels = {Int8Kernel::kScalar};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) kernels.push_back(Int8Kernel::kAvx2);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vnni")) {
    kernels.push_back(Int8Kernel::kAvx512Vnni);
  }
  return kernels;
}

}  // namespace

const std::vector<Int8Kernel>& AvailableInt8Kernels() {
  static const std::vector<Int8Kernel> kernels = DetectKernels();
  return kernels;
}

void DotInt8BlocksWith(Int8Kernel kernel, const int8_t* blocks, size_t count, size_t dim,
                       const int8_t* q, std::span<const uint32_t> groups, int32_t* out) {
  switch (kernel) {
    case Int8Kernel::kAvx512Vnni:
      if (dim <= kVnniMaxDim) {
        DotBlocksVnni(blocks, count, dim, q, groups, out);
        return;
      }
      [[fallthrough]];
    case Int8Kernel::kAvx2:
      DotBlocksAvx2(blocks, count, dim, q, groups, out);
      return;
    case Int8Kernel::kScalar:
      break;
  }
  DotBlocksScalar(blocks, count, dim, q, groups, out);
}

void DotInt8Blocks(const int8_t* blocks, size_t count, size_t dim, const int8_t* q,
                   std::span<const uint32_t> groups, int32_t* out) {
  static const Int8Kernel best = AvailableInt8Kernels().back();
  DotInt8BlocksWith(best, blocks, count, dim, q, groups, out);
}

}  // namespace tamri::store
