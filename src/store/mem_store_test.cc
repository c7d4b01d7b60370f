/*
 * Runs the shared store contract against the in-memory client and adds two tests of behaviour it
 * shows on its own. MemParams hands the contract a factory and the flags it needs for the places
 * where stores may differ. The direct tests pass a null embedder, so nothing in them depends on
 * vector values.
 */
#include "store/mem_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "store/lancedb_contract.h"

namespace tamri::store {
namespace {

using contract::ContractParams;
using contract::LanceDBContract;
using contract::StoreEnv;
using contract::Vec;
using contract::VersionOrder;

ContractParams MemParams() {
  ContractParams p;
  p.name = "InMemory";
  p.make = [](const StoreEnv& env) -> std::unique_ptr<LanceDB> {
    return std::make_unique<MemLanceClient>(env.embed, *env.clock);
  };
  p.insert_recomputes_vector = true;
  p.duplicate_insert_replaces = true;
  p.stats_counts_deleted = true;
  p.backend_label = MemLanceClient::kBackendLabel;
  p.top_by_quality_zero_limit = 1;
  p.version_order = VersionOrder::kOldestFirst;
  p.restores_backups = true;
  p.search_fills_namespace_and_time = true;
  p.keeps_audit_log = true;
  return p;
}

INSTANTIATE_TEST_SUITE_P(Mem, LanceDBContract, ::testing::Values(MemParams()),
                         contract::ContractParamName);

TEST(MemLanceClient, WithoutEmbedderEveryMemoryScoresZero) {
  MemLanceClient store(nullptr);
  MemoryRecord m;
  m.id = "a";
  m.content = "x";
  m.vector = Vec({{0, 1}});
  ASSERT_TRUE(store.InsertMemory(m).ok());
  m.id = "b";
  ASSERT_TRUE(store.InsertMemory(m).ok());
  // The query equals the vector given at insert, yet only the number of hits is checked: memories
  // without an embedding must still be returned, not filtered out.
  auto r = store.Search("memories", Vec({{0, 1}}), 10, "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);
}

TEST(MemLanceClient, OnlyTheTextIncrementRaisesRecallCount) {
  MemLanceClient store(nullptr);
  MemoryRecord m;
  m.id = "a";
  ASSERT_TRUE(store.InsertMemory(m).ok());
  // All three updates report success, but only the text marker counts: 0 + 1 = 1, with the number
  // marker and the plain 7 leaving it alone.
  ASSERT_TRUE(store.Update("memories", "a", Json{{"recall_count", Json{{"$inc", "1"}}}}).ok());
  ASSERT_TRUE(store.Update("memories", "a", Json{{"recall_count", Json{{"$inc", 1}}}}).ok());
  ASSERT_TRUE(store.Update("memories", "a", Json{{"recall_count", 7}}).ok());
  // The count is only visible in a backup.
  std::string path = ::testing::TempDir() + "/mem-backup.json";
  ASSERT_TRUE(store.Backup(path).ok());
  std::ifstream in(path);
  Json doc = Json::parse(in);
  ASSERT_EQ(doc["memories"].size(), 1u);
  EXPECT_EQ(doc["memories"][0]["recall_count"], 1);
  EXPECT_FALSE(store.Backup("/nonexistent-dir/x.json").ok());
}

}  // namespace
}  // namespace tamri::store
