/*
 * Checks how skills are made from memories and prepared for execution, first through the text
 * helpers alone, then through a Crystallizer working on a real SQLite store. The fixture writes
 * memories with chosen recall counts, quality and tier, and its Crystallizers share one store and
 * one registry, so a test can seed either and look at the result afterwards. The model is a canned
 * local HTTP server, an address that cannot be reached, or no client at all, which covers the
 * model path and the fallback path.
 */
#include "skills/crystallizer.h"

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "distill/canned_http_server_test.h"
#include "store/sqlite_store.h"
#include "tests/support/support.h"

namespace tamri::skills {
namespace {

using distill::testing::CannedHttpServer;
using distill::testing::ReceivedRequest;

// The three helpers pick different words from one sentence: entities need a capital, so "node" is
// missing there, while the name takes the first three words that are not stop words, so it ends
// before "Friday".
TEST(SkillText, EntitiesNamesAndFallbackTemplate) {
  const TimePoint now = FromUnixSeconds(1700000000);
  EXPECT_EQ(ExtractEntities("Restart the GPU node on Friday"),
            (std::vector<std::string>{"Restart", "GPU", "Friday"}));
  EXPECT_EQ(GenerateSkillName("Restart the GPU node on Friday", now), "Restart-GPU-node");
  EXPECT_EQ(FallbackTemplate("Restart the GPU node on Friday"),
            "根据以下记忆执行任务：[Restart the GPU node on Friday]");

  // Trimmed punctuation, stop words and repeats (compared in lower case) are left out; CJK runs
  // of one to six ideographs per word count, longer runs do not; at most five entities.
  EXPECT_EQ(ExtractEntities("(The) \"Redis\", redis REDIS. 重启服务器 这是一个很长的中文句子 A X1"),
            (std::vector<std::string>{"Redis", "重启服务器", "X1"}));
  EXPECT_EQ(ExtractEntities("Alpha Beta Gamma Delta Epsilon Zeta").size(), 5u);
  // Only stop words and a lone comma remain, so no word is left for the name and the clock's
  // seconds are used.
  EXPECT_EQ(GenerateSkillName("the a , and", now), "skill-1700000000");

  std::string many;
  for (int i = 0; i < 60; ++i) many += "w" + std::to_string(i) + " ";
  const std::string t = FallbackTemplate(many);
  // Words w0 to w49 make fifty; the bracket in the search text proves that nothing follows the
  // fiftieth.
  EXPECT_NE(t.find("w49]"), std::string::npos);
  EXPECT_EQ(t.find("w50"), std::string::npos);
}

// Limits count bytes, but a cut never splits a character. "中" takes 3 bytes, so 63 x's plus "中"
// are 66 bytes; cutting at 64 would leave one byte of it, and the whole character goes, leaving
// 63. In the same way CutUTF8("中文", 4) keeps 3 bytes.
TEST(SkillText, NamesAreSanitisedAndCutsKeepWholeCharacters) {
  const TimePoint now = FromUnixSeconds(1700000000);
  const std::pair<std::string, std::string> cases[] = {
      {"a/b?c#d%e f\ng", "a-b-c-d-e-f-g"},
      {"stats", "stats-skill"},
      {"bayes", "bayes-skill"},
      {"", "skill-1700000000"},
      {std::string(100, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + "中", std::string(63, 'x')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeSkillName(in, now), want) << in;
  EXPECT_EQ(CutUTF8("中文", 4), "中");
  EXPECT_EQ(CutUTF8("中文", 6), "中文");
  EXPECT_EQ(CutUTF8("ab", 1), "a");
}

// Compares the whole prompt, so any change to its wording or line breaks must be made here too.
TEST(SkillText, PromptHasTheExcerptInPlace) {
  const std::string p = CrystallizePrompt("EXCERPT");
  EXPECT_EQ(p,
            "给定以下记忆内容，生成一个可执行的 prompt 模板。\n\n要求：\n"
            "1. 识别记忆中的可变参数，用 {param} 格式标注\n"
            "2. 生成一段可直接执行的指令文本（约 3-10 句话）\n"
            "3. 提取 3-5 个关键实体（名词/概念），用 JSON string 数组格式\n\n"
            "记忆内容：\nEXCERPT\n\n输出格式（JSON，无其他内容）：\n{\n"
            "  \"prompt_template\": \"你的执行指令模板，包含 {参数} 占位符\",\n"
            "  \"entities\": [\"实体1\", \"实体2\", \"实体3\"],\n"
            "  \"skill_name\": \"简短名称-基于主题\"\n}");
}

// A chat-completions reply carrying `content`.
std::string ChatReply(const std::string& content) {
  // Puts the text at choices[0].message.content.
  return Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}}.dump();
}

// Members are destroyed in reverse order, so the store goes before its directory and the registry
// before the clock it refers to.
class CrystallizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::SQLiteClient::Open(dir_.Join("m.db"));
    ASSERT_TRUE(s.ok()) << s.message();
    store_ = std::move(*s);
  }
  // A memory recalled `recalls` times (each useful mark counts a recall).
  void Put(const std::string& id, const std::string& content, int recalls, double quality = 0.9,
           const std::string& tier = "normal", const std::string& category = "config") {
    store::MemoryRecord m;
    m.id = id;
    m.agent_id = "a";
    m.ns = "a-main";
    m.content = content;
    m.category = category;
    m.tier = tier;
    m.quality_score = quality;
    m.vector = std::vector<float>(store::kVectorDim, 0.0f);
    m.vector[0] = 1;
    // A failed insert ends Put here, before any recall is counted; the assertion returns from this
    // helper only, not from the calling test.
    ASSERT_TRUE(store_->InsertMemory(m).ok());
    for (int i = 0; i < recalls; ++i) store_->IncrementUseful(id);
  }
  // An empty URL leaves the client null, which selects the fallback template and name. The result
  // borrows the fixture's store, registry and clock, so it must not outlive the test.
  Crystallizer Make(const std::string& model_url) {
    std::unique_ptr<distill::ChatClient> chat;
    if (!model_url.empty()) {
      chat = std::make_unique<distill::ChatClient>(
          distill::ChatSettings::Skills(model_url, "", "skill-model"));
    }
    return Crystallizer(store_.get(), registry_, std::move(chat), clock_);
  }

  tamri::testing::TempDir dir_;
  std::unique_ptr<store::SQLiteClient> store_;
  ManualClock clock_;
  SkillRegistry registry_{clock_};
};

// In the first case the content's entities come first and the model's follow. The model's "GPU" is
// dropped because the content already gave it, yet "cluster" stays twice: model entities are
// compared with the content's, not with each other. Its name "gpu restart" is sanitised to
// "gpu-restart". A fenced reply, a template that is not a string and a failed connection all give
// the content-based result.
TEST_F(CrystallizerTest, ModelAnswerIsUsedAndItsFailuresFallBack) {
  Put("m1", "Restart the GPU node on Friday", 1);
  struct Case {
    std::string reply;  // the model's message content; "" for a model that cannot be reached
    std::string name, template_start;
    std::vector<std::string> entities;
  };
  const Case cases[] = {
      {R"({"prompt_template":"restart {node}","entities":["GPU","cluster","cluster"],)"
       R"("skill_name":"gpu restart"})",
       "gpu-restart",
       "restart {node}",
       {"Restart", "GPU", "Friday", "cluster", "cluster"}},
      {"```json\n{\"prompt_template\":\"x\",\"skill_name\":\"y\"}\n```",
       "Restart-GPU-node",
       "根据以下记忆执行任务：[Restart the GPU node on Friday]",
       {"Restart", "GPU", "Friday"}},
      {R"({"prompt_template":7})",
       "Restart-GPU-node",
       "根据以下记忆执行任务：",
       {"Restart", "GPU", "Friday"}},
      {"", "Restart-GPU-node", "根据以下记忆执行任务：", {"Restart", "GPU", "Friday"}},
  };
  // Deleting the expected name first lets the three cases that share "Restart-GPU-node" each
  // create a new skill instead of updating the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    (void)registry_.Delete(c.name);
    CannedHttpServer model([&](const ReceivedRequest&) { return ChatReply(c.reply); });
    // The canned server runs in every case, but for the empty reply the client is pointed at port
    // 1 instead, so that the connection fails.
    Crystallizer cr =
        Make(c.reply.empty() ? "http://127.0.0.1:1/v1/chat/completions" : model.url());
    auto s = cr.Crystallize("m1");
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(s->name, c.name);
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(s->prompt_template.rfind(c.template_start, 0), 0u) << s->prompt_template;
    EXPECT_EQ(s->linked_entities, c.entities);
    EXPECT_EQ(s->linked_memory_ids, std::vector<std::string>{"m1"});
    if (!c.reply.empty()) {
      // Exactly one request is expected even when the reply cannot be used, so a bad answer leads
      // to the fallback and not to a retry.
      ASSERT_EQ(model.requests().size(), 1u);
      Json sent = Json::parse(model.requests()[0].body);
      EXPECT_EQ(sent["model"], "skill-model");
      EXPECT_EQ(sent["messages"][0]["content"],
                CrystallizePrompt("Restart the GPU node on Friday"));
    }
  }
}

TEST_F(CrystallizerTest, OnlyLiveCandidatesCrystalliseWhereverTheyRank) {
  // Many memories recalled more often than the target rank above it: it is still found by id.
  for (int i = 0; i < 30; ++i) Put("busy" + std::to_string(i), "busy memory", 3);
  Put("target", "Deploy with care", 1);
  // Each of these four breaks a single condition: tier, quality (0.5 is under 0.7), recall count,
  // or being live. A refusal therefore points to one check.
  Put("core", "Core fact", 5, 0.9, "core");
  Put("weak", "Weak fact", 5, 0.5);
  Put("unrecalled", "Fresh fact", 0);
  Put("deleted", "Old fact", 5);
  ASSERT_TRUE(store_->SoftDelete("deleted", "test").ok());
  Crystallizer cr = Make("");
  EXPECT_TRUE(cr.Crystallize("target").ok());
  for (const char* id : {"core", "weak", "unrecalled", "deleted", "unknown"}) {
    auto s = cr.Crystallize(id);
    ASSERT_FALSE(s.ok()) << id;
    EXPECT_EQ(s.status().code(), kNotFound) << id;
    EXPECT_EQ(s.message(), "memory not found or not a candidate") << id;
  }
  // Two memories whose content gives the same name get two skills.
  Put("twin", "Deploy with care", 1);
  // With no model both names come from "Deploy with care", where "with" is a stop word.
  // "Deploy-care" is already linked to "target", so "twin" gets the next free suffix and the first
  // skill keeps its link.
  auto twin = cr.Crystallize("twin");
  ASSERT_TRUE(twin.ok());
  EXPECT_EQ(twin->name, "Deploy-care-2");
  EXPECT_EQ(registry_.Get("Deploy-care")->linked_memory_ids, std::vector<std::string>{"target"});
}

// Six and seven recalls both pass the minimum of 5, so "linked" is absent only because skill "s"
// links it, while "rare" fails on its 2 recalls.
TEST_F(CrystallizerTest, CandidatesLeaveOutLinkedMemories) {
  Put("often", "Often recalled", 6);
  Put("linked", "Linked already", 7);
  Put("rare", "Rarely recalled", 2);
  (void)registry_.RegisterFromMemory("s", "linked", "t", {});
  auto list = Make("").Candidates();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "often");
  EXPECT_FALSE(Crystallizer(nullptr, registry_, nullptr, clock_).Candidates().ok());
}

// Without {context} the memory block is appended after a blank line; with it, every occurrence is
// replaced. No links leave the template as it is, and an empty template stays empty even with a
// link.
TEST_F(CrystallizerTest, ExecutionFillsLinkedMemoriesAndReportsMissingOnes) {
  Put("m1", std::string(400, 'x'), 1, 0.9, "normal", "config");
  Put("m2", "second", 1, 0.9, "normal", "ops");
  Put("m3", "gone", 1);
  ASSERT_TRUE(store_->SoftDelete("m3", "test").ok());
  Crystallizer cr = Make("");
  struct Case {
    std::string tmpl;
    std::vector<std::string> links;
    std::string want;
  };
  const std::string block =
      "## 关联记忆\n- [config] " + std::string(300, 'x') + "...\n- [ops] second";
  const Case cases[] = {
      {"do it", {"m1", "m2"}, "do it\n\n" + block},
      {"A {context} B {context}", {"m1", "m2"}, "A " + block + " B " + block},
      {"do it", {}, "do it"},
      {"", {"m1"}, ""},
  };
  // One skill serves all cases: Register replaces its template, even with an empty one, and
  // SetLinkedMemory replaces its whole link list.
  for (const auto& c : cases) {
    (void)registry_.Register("s", c.tmpl, {});
    ASSERT_TRUE(registry_.SetLinkedMemory("s", c.links).ok());
    auto e = cr.Execute("s");
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->enriched_prompt, c.want) << c.tmpl;
  }
  (void)registry_.Register("s", std::string("do it"), {});
  // The deleted memory is listed first to show that it is reported as missing without stopping the
  // later one from being filled in.
  ASSERT_TRUE(registry_.SetLinkedMemory("s", {"m3", "m2"}).ok());
  auto e = cr.Execute("s");
  ASSERT_TRUE(e.ok());
  Json j = ToJSON(*e);
  EXPECT_EQ(j["missing_memory_ids"], Json::array({"m3"}));
  ASSERT_EQ(j["linked_memories"].size(), 1u);
  EXPECT_EQ(j["linked_memories"][0],
            (Json{{"category", "ops"}, {"content", "second"}, {"id", "m2"}, {"tier", "normal"}}));
  ASSERT_TRUE(registry_.SetLinkedMemory("s", {}).ok());
  // With no links the list is null rather than an empty array, and the key for missing ids is left
  // out altogether.
  j = ToJSON(*cr.Execute("s"));
  EXPECT_TRUE(j["linked_memories"].is_null());
  EXPECT_FALSE(j.contains("missing_memory_ids"));
  EXPECT_EQ(cr.Execute("nope").status().code(), kNotFound);
}

}  // namespace
}  // namespace tamri::skills
