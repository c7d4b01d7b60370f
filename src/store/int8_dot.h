#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tamri::store {

// A vector held as int8 codes with one scale: element j ≈ scale × code[j], each code in
// [-127, 127] (never -128, so the SIMD kernel's pair sums cannot saturate). `error` bounds what
// quantising lost: it is at least √Σ(v[j] − scale × code[j])², summed in double precision.
struct Quantised {
  float scale = 0;
  float error = 0;
};

// Writes the codes of `v` to codes[0, v.size()). The scale is max|v[j]| / 127. A vector with a
// non-finite element gets all-zero codes and an infinite error (it cannot be bounded); a vector
// too small for a float scale gets zero codes and its whole length as the error.
Quantised QuantiseInto(std::span<const float> v, int8_t* codes);

// Σ a[j] × b[j] for j < n, as an exact integer: the scalar definition the SIMD kernel must match.
// Codes in [-127, 127] and n ≤ 133 000 keep the sum inside int32.
int32_t DotInt8Reference(const int8_t* a, const int8_t* b, size_t n);

// The kernels DotInt8Rows can run: the scalar reference, AVX2, and AVX-512 VNNI (one fused
// multiply-add instruction per 64 codes).
enum class Int8Kernel { kScalar, kAvx2, kAvx512Vnni };
// The kernels this CPU can run, slowest first; the last one is what DotInt8Rows uses.
const std::vector<Int8Kernel>& AvailableInt8Kernels();

// out[r] = DotInt8Reference(rows + r × stride, q, n) for r < count, with the fastest kernel the
// CPU has (any alignment).
void DotInt8Rows(const int8_t* rows, size_t count, size_t stride, const int8_t* q, size_t n,
                 int32_t* out);
// The same with a chosen kernel, which must be one of AvailableInt8Kernels().
void DotInt8RowsWith(Int8Kernel kernel, const int8_t* rows, size_t count, size_t stride,
                     const int8_t* q, size_t n, int32_t* out);

}  // namespace tamri::store
