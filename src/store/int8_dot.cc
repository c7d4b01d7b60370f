#include "store/int8_dot.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tamri::store {

Quantised QuantiseInto(std::span<const float> v, int8_t* codes) {
  std::fill(codes, codes + v.size(), int8_t{0});
  double max_abs = 0, sum_sq = 0;
  for (float f : v) {
    if (!std::isfinite(f)) return {0.0f, std::numeric_limits<float>::infinity()};
    max_abs = std::max(max_abs, std::fabs(static_cast<double>(f)));
    sum_sq += static_cast<double>(f) * f;
  }
  // Floats round up to keep `error` a bound of the double-precision length.
  auto up = [](double x) {
    return std::nextafter(static_cast<float>(x), std::numeric_limits<float>::infinity());
  };
  if (max_abs == 0) return {0.0f, 0.0f};
  const float scale = static_cast<float>(max_abs / 127.0);
  if (!std::isnormal(scale)) return {0.0f, up(std::sqrt(sum_sq))};
  double err = 0;
  for (size_t j = 0; j < v.size(); ++j) {
    const double c = std::clamp(std::nearbyint(v[j] / static_cast<double>(scale)), -127.0, 127.0);
    codes[j] = static_cast<int8_t>(c);
    const double d = v[j] - static_cast<double>(scale) * c;
    err += d * d;
  }
  return {scale, up(std::sqrt(err))};
}

int32_t DotInt8Reference(const int8_t* a, const int8_t* b, size_t n) {
  int32_t s = 0;
  for (size_t j = 0; j < n; ++j) s += int32_t{a[j]} * int32_t{b[j]};
  return s;
}

namespace {

__attribute__((target("avx2"))) inline int32_t HorizontalSum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(s);
}

// 32 codes of a row times the query: the query's sign moves onto the row (sign_epi8), so
// maddubs multiplies |q| (unsigned) by ±row (signed); two products of at most 127 × 127 fit an
// int16, and madd widens the pairs to int32.
__attribute__((target("avx2"))) inline __m256i DotStep(__m256i acc, const int8_t* row, __m256i q,
                                                       __m256i q_abs, __m256i ones) {
  const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
  const __m256i p16 = _mm256_maddubs_epi16(q_abs, _mm256_sign_epi8(r, q));
  return _mm256_add_epi32(acc, _mm256_madd_epi16(p16, ones));
}

// Four rows at a time share each load of the query.
__attribute__((target("avx2"))) void DotInt8RowsAvx2(const int8_t* rows, size_t count,
                                                     size_t stride, const int8_t* q, size_t n,
                                                     int32_t* out) {
  const __m256i ones = _mm256_set1_epi16(1);
  const size_t body = n / 32 * 32;
  const size_t tail = n - body;
  size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const int8_t* p0 = rows + r * stride;
    const int8_t* p1 = p0 + stride;
    const int8_t* p2 = p1 + stride;
    const int8_t* p3 = p2 + stride;
    __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256(), a2 = _mm256_setzero_si256(),
            a3 = _mm256_setzero_si256();
    for (size_t j = 0; j < body; j += 32) {
      const __m256i qv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j));
      const __m256i qa = _mm256_abs_epi8(qv);
      a0 = DotStep(a0, p0 + j, qv, qa, ones);
      a1 = DotStep(a1, p1 + j, qv, qa, ones);
      a2 = DotStep(a2, p2 + j, qv, qa, ones);
      a3 = DotStep(a3, p3 + j, qv, qa, ones);
    }
    out[r] = HorizontalSum(a0) + DotInt8Reference(p0 + body, q + body, tail);
    out[r + 1] = HorizontalSum(a1) + DotInt8Reference(p1 + body, q + body, tail);
    out[r + 2] = HorizontalSum(a2) + DotInt8Reference(p2 + body, q + body, tail);
    out[r + 3] = HorizontalSum(a3) + DotInt8Reference(p3 + body, q + body, tail);
  }
  for (; r < count; ++r) {
    const int8_t* p = rows + r * stride;
    __m256i a = _mm256_setzero_si256();
    for (size_t j = 0; j < body; j += 32) {
      const __m256i qv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j));
      a = DotStep(a, p + j, qv, _mm256_abs_epi8(qv), ones);
    }
    out[r] = HorizontalSum(a) + DotInt8Reference(p + body, q + body, tail);
  }
}

// The VNNI instruction multiplies unsigned bytes by signed ones, so the row's codes are biased
// into [1, 255] by flipping their sign bit (c ^ 0x80 = c + 128 as an unsigned byte) and the bias
// is taken off at the end: Σ (c + 128) q = Σ c q + 128 Σ q. Four products are summed straight
// into an int32 lane, nothing saturates; the biased sum stays inside int32 while
// n × 255 × 127 does (n ≤ 65 536). The tail is read with a mask, its codes counting as zero.
constexpr size_t kVnniMaxCodes = 65536;

__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline __m512i VnniStep(
    __m512i acc, const int8_t* row, __mmask64 mask, __m512i q, __m512i bias) {
  const __m512i r = _mm512_xor_si512(_mm512_maskz_loadu_epi8(mask, row), bias);
  return _mm512_dpbusd_epi32(acc, r, q);
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline int32_t HorizontalSum512(__m512i v) {
  return HorizontalSum(
      _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, v, 0), _mm512_maskz_extracti64x4_epi64(0xFF, v, 1)));
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) void DotInt8RowsVnni(
    const int8_t* rows, size_t count, size_t stride, const int8_t* q, size_t n, int32_t* out) {
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  const size_t body = n / 64 * 64;
  const __mmask64 tail = n == body ? 0 : (~__mmask64{0} >> (64 - (n - body)));
  int32_t q_sum = 0;
  for (size_t j = 0; j < n; ++j) q_sum += q[j];
  const int32_t offset = 128 * q_sum;
  const __mmask64 all = ~__mmask64{0};
  size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const int8_t* p0 = rows + r * stride;
    const int8_t* p1 = p0 + stride;
    const int8_t* p2 = p1 + stride;
    const int8_t* p3 = p2 + stride;
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t j = 0; j < body; j += 64) {
      const __m512i qv = _mm512_loadu_si512(q + j);
      a0 = VnniStep(a0, p0 + j, all, qv, bias);
      a1 = VnniStep(a1, p1 + j, all, qv, bias);
      a2 = VnniStep(a2, p2 + j, all, qv, bias);
      a3 = VnniStep(a3, p3 + j, all, qv, bias);
    }
    if (tail) {
      const __m512i qv = _mm512_maskz_loadu_epi8(tail, q + body);
      a0 = VnniStep(a0, p0 + body, tail, qv, bias);
      a1 = VnniStep(a1, p1 + body, tail, qv, bias);
      a2 = VnniStep(a2, p2 + body, tail, qv, bias);
      a3 = VnniStep(a3, p3 + body, tail, qv, bias);
    }
    out[r] = HorizontalSum512(a0) - offset;
    out[r + 1] = HorizontalSum512(a1) - offset;
    out[r + 2] = HorizontalSum512(a2) - offset;
    out[r + 3] = HorizontalSum512(a3) - offset;
  }
  for (; r < count; ++r) {
    const int8_t* p = rows + r * stride;
    __m512i a = _mm512_setzero_si512();
    for (size_t j = 0; j < body; j += 64) a = VnniStep(a, p + j, all, _mm512_loadu_si512(q + j), bias);
    if (tail) a = VnniStep(a, p + body, tail, _mm512_maskz_loadu_epi8(tail, q + body), bias);
    out[r] = HorizontalSum512(a) - offset;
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

void DotInt8RowsWith(Int8Kernel kernel, const int8_t* rows, size_t count, size_t stride,
                     const int8_t* q, size_t n, int32_t* out) {
  switch (kernel) {
    case Int8Kernel::kAvx512Vnni:
      if (n <= kVnniMaxCodes) {
        DotInt8RowsVnni(rows, count, stride, q, n, out);
        return;
      }
      [[fallthrough]];
    case Int8Kernel::kAvx2:
      DotInt8RowsAvx2(rows, count, stride, q, n, out);
      return;
    case Int8Kernel::kScalar:
      break;
  }
  for (size_t r = 0; r < count; ++r) out[r] = DotInt8Reference(rows + r * stride, q, n);
}

void DotInt8Rows(const int8_t* rows, size_t count, size_t stride, const int8_t* q, size_t n,
                 int32_t* out) {
  static const Int8Kernel best = AvailableInt8Kernels().back();
  DotInt8RowsWith(best, rows, count, stride, q, n, out);
}

}  // namespace tamri::store
