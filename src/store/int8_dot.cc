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

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

}  // namespace

void DotInt8Rows(const int8_t* rows, size_t count, size_t stride, const int8_t* q, size_t n,
                 int32_t* out) {
  if (HaveAvx2()) {
    DotInt8RowsAvx2(rows, count, stride, q, n, out);
    return;
  }
  for (size_t r = 0; r < count; ++r) out[r] = DotInt8Reference(rows + r * stride, q, n);
}

}  // namespace tamri::store
