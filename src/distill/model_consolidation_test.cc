#include "distill/model_consolidation.h"

#include <gtest/gtest.h>

#include "distill/canned_http_server_test.h"
#include "store/mem_store.h"

namespace tamri::distill {
namespace {

std::string ChatReply(const std::string& content) {
  return Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}}.dump();
}

store::MemoryRecord Mem(const std::string& id, const std::string& content) {
  store::MemoryRecord m;
  m.id = id;
  m.ns = "n-main";
  m.content = content;
  return m;
}

// The model's answers, in the order the pairs ask.
class ModelConsolidationTest : public ::testing::Test {
 protected:
  void Insert(const std::string& id, const std::string& content, const char* at) {
    clock_.Set(*ParseRFC3339(at));
    ASSERT_TRUE(store_.InsertMemory(Mem(id, content)).ok());
  }
  std::map<std::string, std::string> Contents() {
    auto l = store_.Search("memories", std::vector<float>(store::kVectorDim, 0.0f), 100, "n-main");
    std::map<std::string, std::string> out;
    for (const auto& m : *l) out[m.id] = m.content;
    return out;
  }

  ManualClock clock_;
  store::MemLanceClient store_{nullptr, clock_};
};

TEST_F(ModelConsolidationTest, DecisionsActOnTheOlderMemory) {
  // An upper-case, fenced answer still decides.
  testing::CannedHttpServer model([](const testing::ReceivedRequest&) {
    return ChatReply(
        "```json\n{\"action\": \" UPDATE \", \"new_memory\": \"disk alerts page the "
        "on-call engineer after 5 minutes\"}\n```");
  });
  Insert("new", "disk alerts page the on-call engineer after 5 minutes", "2026-02-01T00:00:00Z");
  Insert("old", "disk alerts page the on-call engineer", "2025-02-01T00:00:00Z");
  // Shares under half its words with the others: never sent to the model.
  Insert("other", "the on-call rotation changes every monday morning", "2025-03-01T00:00:00Z");
  ModelConsolidator mc(model.url(), "", "m");
  auto n = mc.RunNamespace(store_, "n-main", 0);
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(n->processed, 1);
  EXPECT_EQ(n->updated, 1);
  EXPECT_EQ(n->total_memories, 3);
  EXPECT_EQ(model.requests().size(), 1u);
  // The older memory was the target: the prompt names it as such, and it took the new text.
  EXPECT_NE(model.requests()[0].body.find(
                "目标记忆: disk alerts page the on-call engineer\\n\\n候选记忆:\\n- disk alerts"),
            std::string::npos)
      << model.requests()[0].body;
  EXPECT_EQ(Contents()["old"], "disk alerts page the on-call engineer after 5 minutes");
}

TEST_F(ModelConsolidationTest, DeleteNeedsKnownAgesAndFailuresCount) {
  testing::CannedHttpServer model(
      [](const testing::ReceivedRequest&) { return ChatReply(R"({"action": "delete"})"); });
  // Equal ages: nobody knows which is newer, so nothing is deleted.
  Insert("a", "the staging database runs postgres 15", "2026-01-01T00:00:00Z");
  Insert("b", "the staging database runs postgres 16", "2026-01-01T00:00:00Z");
  ModelConsolidator mc(model.url(), "", "m");
  auto n = mc.RunNamespace(store_, "n-main", 50);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->processed, 1);
  EXPECT_EQ(n->deleted, 0);
  EXPECT_EQ(n->ignored, 1);
  EXPECT_EQ(Contents().size(), 2u);

  // With ages the older goes, and takes part in no later pair.
  Insert("c", "the staging database runs postgres 17", "2026-06-01T00:00:00Z");
  n = mc.RunNamespace(store_, "n-main", 50);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->deleted, 2);
  EXPECT_EQ(Contents(),
            (std::map<std::string, std::string>{{"c", "the staging database runs postgres 17"}}));

  // No endpoint: every similar pair is an error, nothing changes.
  Insert("d", "the staging database runs postgres 18", "2026-07-01T00:00:00Z");
  n = ModelConsolidator("", "", "m").RunNamespace(store_, "n-main", 50);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->errors, 1);
  EXPECT_EQ(n->processed, 0);
  EXPECT_EQ(Contents().size(), 2u);
}

}  // namespace
}  // namespace tamri::distill
