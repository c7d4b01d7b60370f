#include "store/vector_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace tamri::store {
namespace {

std::vector<float> RandomVec(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> d;
  std::vector<float> v(dim);
  for (auto& f : v) f = d(rng);
  return v;
}

TEST(VectorIndex, KernelMatchesScalarReferenceBitForBit) {
  std::mt19937 rng(7);
  for (size_t dim : {1u, 3u, 1024u}) {
    for (size_t blocks : {1u, 3u, 4u, 9u}) {
      std::vector<float> data(blocks * dim * VectorIndex::kBlockRows);
      for (auto& f : data) f = std::normal_distribution<float>()(rng);
      std::vector<double> q(dim);
      for (auto& x : q) x = std::normal_distribution<float>()(rng);
      std::vector<double> fast(blocks * VectorIndex::kBlockRows), ref(fast.size());
      DotBlocks(data.data(), blocks, q.data(), dim, fast.data());
      for (size_t b = 0; b < blocks; ++b) {
        DotBlockReference(data.data() + b * dim * VectorIndex::kBlockRows, q.data(), dim,
                          ref.data() + b * VectorIndex::kBlockRows);
      }
      for (size_t i = 0; i < fast.size(); ++i) ASSERT_EQ(fast[i], ref[i]) << dim << " " << i;
    }
  }
}

TEST(VectorIndex, ScoresAreExactlyCosineTimesWeightThroughChurn) {
  std::mt19937 rng(11);
  constexpr size_t kDim = 64;
  VectorIndex idx(kDim);
  std::map<std::string, std::pair<std::vector<float>, double>> truth;
  std::map<std::string, std::string> ns_of;
  for (int i = 0; i < 300; ++i) {
    std::string id = "m" + std::to_string(i);
    std::vector<float> v = RandomVec(rng, kDim);
    if (i % 50 == 7) v.assign(kDim, 0.0f);   // zero norm
    if (i % 50 == 9) v.resize(5);            // other dimension
    if (i % 50 == 11) v.clear();             // no vector
    double w = 0.5 + (i % 3);
    std::string ns = i % 3 == 0 ? "a" : "b";
    idx.Upsert(id, ns, v, w);
    truth[id] = {v, w};
    ns_of[id] = ns;
  }
  for (int i = 0; i < 300; i += 7) {  // deletes, replacements, moves between namespaces
    std::string id = "m" + std::to_string(i);
    if (i % 2) {
      idx.Remove(id);
      truth.erase(id);
    } else {
      auto v = RandomVec(rng, kDim);
      idx.Upsert(id, "c", v, 1.0);
      truth[id] = {v, 1.0};
      ns_of[id] = "c";
    }
  }
  ASSERT_TRUE(idx.SetVector("m2", std::vector<float>(kDim, 1.0f)));
  truth["m2"].first.assign(kDim, 1.0f);
  ASSERT_TRUE(idx.SetWeight("m4", 3.0));
  truth["m4"].second = 3.0;
  EXPECT_FALSE(idx.SetWeight("nobody", 1.0));
  EXPECT_EQ(idx.size(), truth.size());

  auto q = RandomVec(rng, kDim);
  for (const std::string ns : {"", "a", "c"}) {
    auto hits = idx.Search(q, 1000, ns);
    size_t expect = 0;
    for (const auto& [id, tv] : truth) expect += ns.empty() || ns_of[id] == ns;
    ASSERT_EQ(hits.size(), expect);
    for (size_t i = 0; i < hits.size(); ++i) {
      const auto& [v, w] = truth.at(hits[i].id);
      EXPECT_EQ(hits[i].score, CosineSim(q, v) * w) << hits[i].id;
      if (i > 0) {
        EXPECT_GE(hits[i - 1].score, hits[i].score);
      }
    }
  }
  auto top = idx.Search(q, 5, "");
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(top[0].score, idx.Search(q, 1, "")[0].score);

  std::vector<float> zero(kDim, 0.0f);
  auto listed = idx.Search(zero, 1000, "b");
  for (const auto& h : listed) EXPECT_EQ(h.score, 0.0);
  EXPECT_EQ(idx.Search(zero, 3, "").size(), 3u);
}

TEST(CosineSim, EdgeCases) {
  EXPECT_EQ(CosineSim(std::vector<float>{}, std::vector<float>{}), 0.0);
  EXPECT_EQ(CosineSim(std::vector<float>{1, 0}, std::vector<float>{1}), 0.0);
  EXPECT_EQ(CosineSim(std::vector<float>{0, 0}, std::vector<float>{1, 0}), 0.0);
  EXPECT_DOUBLE_EQ(CosineSim(std::vector<float>{1, 1}, std::vector<float>{2, 2}), 1.0);
  EXPECT_DOUBLE_EQ(CosineSim(std::vector<float>{1, 0}, std::vector<float>{-3, 0}), -1.0);
}

}  // namespace
}  // namespace tamri::store
