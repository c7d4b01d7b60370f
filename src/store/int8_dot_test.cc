#include "store/int8_dot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace tamri::store {
namespace {

// Every kernel the CPU has against the scalar row sum: dimensions around the group of 4 and past
// the longest row the VNNI kernel takes (65 536), one block and several, blocks at odd addresses,
// dense, sparse and all-zero queries, and codes at both extremes (where a saturating or
// overflowing kernel would go wrong). Put and Get round-trip every row.
TEST(Int8Dot, KernelsMatchScalarReference) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> code(-127, 127);
  std::bernoulli_distribution sparse(0.05);
  const size_t kRows = CodeBlocks::kRows;
  for (size_t dim : {1u, 3u, 4u, 5u, 63u, 100u, 1024u, 1027u, 65536u, 65540u}) {
    const bool huge = dim > 2000;
    for (size_t offset : {0u, 1u, 17u}) {
      if (huge && offset != 0) continue;
      // random; all +127, all -127 or alternating ±127 against alternating q; all +127 both
      for (int fill : {0, 1, 2, 3, 4}) {
        for (int density : {0, 1, 2}) {  // dense, sparse, all-zero query
          if (huge && (fill != 4 || density != 0)) continue;
          const size_t blocks = huge ? 1 : 3, rows = blocks * kRows - (fill == 0 ? 5 : 0);
          std::vector<int8_t> buf(offset + blocks * CodeBlocks::BlockBytes(dim), 0);
          int8_t* base = buf.data() + offset;
          std::vector<std::vector<int8_t>> want(rows, std::vector<int8_t>(dim));
          for (size_t r = 0; r < rows; ++r) {
            for (size_t j = 0; j < dim; ++j) {
              want[r][j] = static_cast<int8_t>(fill == 0                ? code(rng)
                                               : fill == 1 || fill == 4 ? 127
                                               : fill == 2              ? -127
                                                                        : (j % 2 ? 127 : -127));
            }
            CodeBlocks::Put(base, dim, r, want[r].data());
          }
          std::vector<int8_t> q(CodeBlocks::Groups(dim) * 4, 0);
          for (size_t j = 0; j < dim; ++j) {
            if (density == 2 || (density == 1 && !sparse(rng))) continue;
            q[j] = static_cast<int8_t>(fill == 0   ? code(rng)
                                       : fill == 4 ? 127
                                                   : (j % 2 ? 127 : -127));
          }
          const std::vector<uint32_t> groups = ActiveGroups(q.data(), dim);
          std::vector<int8_t> got(dim);
          for (size_t r = 0; r < rows; ++r) {
            CodeBlocks::Get(base, dim, r, got.data());
            ASSERT_EQ(got, want[r]) << "dim " << dim << " row " << r;
          }
          for (Int8Kernel kernel : AvailableInt8Kernels()) {
            std::vector<int32_t> out(blocks * kRows, -1);
            DotInt8BlocksWith(kernel, base, blocks, dim, q.data(), groups, out.data());
            for (size_t r = 0; r < rows; ++r) {
              ASSERT_EQ(out[r], DotInt8Reference(want[r].data(), q.data(), dim))
                  << "kernel " << static_cast<int>(kernel) << " dim " << dim << " offset "
                  << offset << " fill " << fill << " density " << density << " row " << r;
            }
          }
        }
      }
    }
  }
}

TEST(Int8Dot, QuantisingBoundsWhatIsLost) {
  std::mt19937 rng(4);
  std::normal_distribution<float> nd;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> v;
  };
  std::vector<float> dense(1024), spiky(1024, 0.0f);
  for (auto& f : dense) f = nd(rng);
  spiky[3] = 1e30f;
  spiky[900] = -2.5e29f;
  spiky[901] = 1e-30f;
  const std::vector<Case> cases = {
      {"dense", dense},
      {"spiky", spiky},
      {"odd length", {0.5f, -0.25f, 0.125f}},
      {"zero", std::vector<float>(16, 0.0f)},
      {"subnormal", {1e-44f, -1e-45f}},
  };
  for (const auto& c : cases) {
    std::vector<int8_t> codes(c.v.size(), 99);
    const Quantised qz = QuantiseInto(c.v, codes.data());
    double lost = 0, max_abs = 0;
    int max_code = 0;
    for (size_t j = 0; j < c.v.size(); ++j) {
      ASSERT_GE(codes[j], -127) << c.name;
      const double d = c.v[j] - static_cast<double>(qz.scale) * codes[j];
      lost += d * d;
      max_abs = std::max(max_abs, std::fabs(static_cast<double>(c.v[j])));
      max_code = std::max(max_code, std::abs(int{codes[j]}));
    }
    EXPECT_GE(qz.error, std::sqrt(lost)) << c.name;
    if (qz.scale != 0) {
      EXPECT_EQ(max_code, 127) << c.name;  // the largest element uses the full range
      EXPECT_LE(qz.error, std::sqrt(static_cast<double>(c.v.size())) * qz.scale / 2 * 1.001)
          << c.name;
    }
    if (max_abs == 0) {
      EXPECT_EQ(qz.error, 0.0f) << c.name;
    }
  }
  // Where the CPU has AVX2, its loops give the plain loops' codes, scale and error exactly, at
  // every length (whole fours, a tail, both) and for the vectors above.
  if (__builtin_cpu_supports("avx2")) {
    std::vector<std::vector<float>> vs;
    for (const auto& c : cases) vs.push_back(c.v);
    for (size_t n : {1, 4, 7, 9, 1021}) {
      std::vector<float> v(n);
      for (auto& f : v) f = nd(rng) * 1e-3f;
      vs.push_back(v);
      v[n / 2] = std::nanf("");
      vs.push_back(v);
    }
    for (const auto& v : vs) {
      std::vector<int8_t> plain(v.size()), wide(v.size());
      const Quantised a = QuantiseWith(false, v, plain.data());
      const Quantised b = QuantiseWith(true, v, wide.data());
      EXPECT_EQ(plain, wide) << v.size();
      EXPECT_EQ(a.scale, b.scale) << v.size();
      EXPECT_EQ(a.error, b.error) << v.size();
    }
  }
  std::vector<float> bad = {1.0f, std::nanf(""), 2.0f};
  std::vector<int8_t> codes(3, 5);
  for (float f : {std::nanf(""), inf, -inf}) {
    bad[1] = f;
    const Quantised qz = QuantiseInto(bad, codes.data());
    EXPECT_EQ(qz.error, inf);
    EXPECT_EQ(codes, std::vector<int8_t>(3, 0));
  }
}

}  // namespace
}  // namespace tamri::store
