#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tamri::store {

// A vector held as int8 codes with one scale: element j ≈ scale × code[j], each code in
// [-127, 127] (never -128, so the SIMD kernels' pair sums cannot saturate). `error` bounds what
// quantising lost: it is at least √Σ(v[j] − scale × code[j])², summed in double precision.
struct Quantised {
  float scale = 0;
  float error = 0;
};

// Writes the codes of `v` to codes[0, v.size()). The scale is max|v[j]| / 127. A vector with a
// non-finite element gets all-zero codes and an infinite error (it cannot be bounded); a vector
// too small for a float scale gets zero codes and its whole length as the error.
Quantised QuantiseInto(std::span<const float> v, int8_t* codes);
// The same with the plain loops or the AVX2 ones (the latter only where the CPU has AVX2); both
// give the same codes, scale and error.
Quantised QuantiseWith(bool avx2, std::span<const float> v, int8_t* codes);

// Σ a[j] × b[j] for j < n, as an exact integer: the scalar definition the SIMD kernels must
// match. Codes in [-127, 127] and n ≤ 133 000 keep the sum inside int32.
int32_t DotInt8Reference(const int8_t* a, const int8_t* b, size_t n);

// Codes of many rows, laid out for the code pass. Rows sit in blocks of kCodeBlockRows; within a
// block, the codes of dimensions 4g … 4g+3 of all its rows sit together (row after row, 4 bytes
// each), group after group, the last group padded with zero codes. A query then reads only the
// groups where its own codes are not all zero: a sparse query touches a fraction of the bytes,
// and a dense one reads them all in one pass, as a row-by-row layout would.
struct CodeBlocks {
  static constexpr size_t kRows = 64;
  static size_t Groups(size_t dim) { return (dim + 3) / 4; }
  static size_t BlockBytes(size_t dim) { return Groups(dim) * 4 * kRows; }
  // Writes / reads the `dim` codes of row `row` (any row; block row / kRows).
  static void Put(int8_t* blocks, size_t dim, size_t row, const int8_t* codes);
  static void Get(const int8_t* blocks, size_t dim, size_t row, int8_t* codes);
};

// The groups of 4 dimensions where `q` has a nonzero code.
std::vector<uint32_t> ActiveGroups(const int8_t* q, size_t dim);

// The kernels of the code pass: the scalar reference, AVX2, and AVX-512 VNNI (one fused
// multiply-add instruction per 16 rows of a group).
enum class Int8Kernel { kScalar, kAvx2, kAvx512Vnni };
// The kernels this CPU can run, slowest first; the last one is what DotInt8Blocks uses.
const std::vector<Int8Kernel>& AvailableInt8Kernels();

// out[b × kRows + r] = DotInt8Reference(row r of block b, q, dim) for b < count, reading only
// `groups` (ActiveGroups(q, dim): the groups left out must have all-zero query codes). `q` holds
// Groups(dim) × 4 codes, zero past dim. The fastest kernel the CPU has; any alignment.
void DotInt8Blocks(const int8_t* blocks, size_t count, size_t dim, const int8_t* q,
                   std::span<const uint32_t> groups, int32_t* out);
// The same with a chosen kernel, which must be one of AvailableInt8Kernels().
void DotInt8BlocksWith(Int8Kernel kernel, const int8_t* blocks, size_t count, size_t dim,
                       const int8_t* q, std::span<const uint32_t> groups, int32_t* out);

}  // namespace tamri::store
