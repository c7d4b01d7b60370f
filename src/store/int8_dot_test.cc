#include "store/int8_dot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace tamri::store {
namespace {

// Every kernel the CPU has, at every size around the 32- and 64-code steps and past the longest
// row the VNNI kernel takes (65 536 codes), rows at every offset within a vector register,
// strides longer than a row, and codes at both extremes (where a saturating or overflowing
// kernel would go wrong).
TEST(Int8Dot, KernelsMatchScalarReference) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> code(-127, 127);
  for (size_t n : {1u, 7u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 127u, 1024u, 1031u, 65536u,
                   65601u}) {
    for (size_t offset : {0u, 1u, 3u, 17u}) {
      // random; all +127, all -127 or alternating ±127 against alternating q; all +127 both
      for (int fill : {0, 1, 2, 3, 4}) {
        const size_t count = 9, stride = n + 5;
        std::vector<int8_t> buf(offset + count * stride + 32), qbuf(offset + n + 32);
        int8_t* rows = buf.data() + offset;
        int8_t* q = qbuf.data() + offset;
        for (size_t j = 0; j < n; ++j) {
          q[j] = static_cast<int8_t>(fill == 0   ? code(rng)
                                     : fill == 4 ? 127
                                                 : (j % 2 ? 127 : -127));
        }
        for (size_t i = 0; i < count * stride; ++i) {
          const size_t j = i % stride;
          rows[i] = static_cast<int8_t>(fill == 0   ? code(rng)
                                        : fill == 1 || fill == 4 ? 127
                                        : fill == 2 ? -127
                                                    : (j % 2 ? 127 : -127));
        }
        for (Int8Kernel kernel : AvailableInt8Kernels()) {
          std::vector<int32_t> out(count);
          DotInt8RowsWith(kernel, rows, count, stride, q, n, out.data());
          for (size_t r = 0; r < count; ++r) {
            ASSERT_EQ(out[r], DotInt8Reference(rows + r * stride, q, n))
                << "kernel " << static_cast<int>(kernel) << " n " << n << " offset " << offset
                << " fill " << fill << " row " << r;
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
