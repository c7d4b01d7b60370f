/*
 * Tests extraction against a local HTTP server that plays the chat model, so the prompt, the
 * request, the decoding and the scoring run together without a real model. The fixture holds one
 * canned reply; a test sets it with Reply, calls DistillOne directly on its own thread, and then
 * inspects the result or the requests the server recorded. Separate tests cover the fallback
 * without a reachable model, the rule-based extractor and the decoder.
 */
#include "distill/extract.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "distill/canned_http_server_test.h"
#include "distill/engine.h"

namespace tamri::distill {
namespace {

using namespace std::chrono_literals;
using testing::CannedHttpServer;
using testing::ChatReply;
using testing::ReceivedRequest;

// A chat reply whose message content is `text`.
std::string ContentReply(const std::string& text) {
  // Encoding through Json escapes quotes and newlines in `text`, so a reply that is itself JSON
  // arrives as one string value.
  return ChatReply(EncodeJSON(Json{{"role", "assistant"}, {"content", text}}));
}

// Member order matters: members are destroyed in reverse, so the engine goes before the clock and
// runner it was built with, and the server goes before the mutex and reply its handler reads.
class ExtractionTest : public ::testing::Test {
 protected:
  ExtractionTest()
      : server_([this](const ReceivedRequest&) {
          std::lock_guard lock(mu_);
          return reply_;
        }) {
    EngineConfig cfg;
    cfg.llm_endpoint = server_.url();
    engine_ = std::make_unique<Engine>(cfg, clock_, runner_);
  }
  // Call this before DistillOne. The lock is needed because the server's handler reads the reply,
  // and the same reply is served until the next call replaces it.
  void Reply(std::string body) {
    std::lock_guard lock(mu_);
    reply_ = std::move(body);
  }

  std::mutex mu_;
  std::string reply_;  // guarded by mu_
  CannedHttpServer server_;
  ManualClock clock_;
  TaskRunner runner_;
  std::unique_ptr<Engine> engine_;
};

// At 62 bytes this is long enough to give a raw fact (more than 20) and short enough to stay
// uncut. By the rules it yields three entities: Redis, and GPU4090 twice, as "extracted" and as
// "technical".
const std::string kContent = "We decided to move the Redis cache to GPU4090 nodes next week.";

TEST_F(ExtractionTest, ScoresThresholdAndFactOrder) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> facts;
    size_t entities;
    double overall;
  };
  // An expected entity count of 3 marks replies that name no entities, where the rules run on
  // kContent. An overall of 0 marks either a dropped reply, which has no facts, or a raw fact,
  // which has kContent as its only one.
  const std::vector<Case> cases = {
      {"below threshold, no entities: dropped",
       ContentReply(R"({"facts":["f1"],"is":0.5,"su":0.5,"pa":0.5,"vd":0.5,"ru":0.5})"), {}, 0,
       0},
      {"below threshold with an entity: kept",
       ContentReply(
           R"({"facts":["f1"],"entities":["Redis"],"is":0.5,"su":0.5,"pa":0.5,"vd":0.5,"ru":0.5})"),
       {"f1"}, 1, 0.5},
      {"vd 0.8 with overall 0.6 is not below threshold",
       ContentReply(R"({"facts":["f1"],"is":1,"su":1,"pa":0,"vd":0.8,"ru":0})"), {"f1"}, 3, 0.6},
      {"structured items first, then the other facts",
       ContentReply(R"({"facts":["f1","d1","f2"],"decisions":["d1"],"conclusions":["c1"],
           "actions_taken":["a1"],"open_questions":["q1"],"entities":["X"],
           "is":0.9,"su":0.9,"pa":0.9,"vd":0.9,"ru":0.9})"),
       {"d1", "c1", "a1", "q1", "f1", "f2"}, 1, 0.9},
      {"fenced block with a sentence before the brace",
       ContentReply("```json\nHere you go: {\"facts\":[\"f1\"],\"entities\":[\"E\"],\"is\":0.9,"
                    "\"su\":0.9,\"pa\":0.9,\"vd\":0.9,\"ru\":0.9}\n```"),
       {"f1"}, 1, 0.9},
      {"reasoning_content when content is empty",
       ChatReply(EncodeJSON(Json{
           {"content", ""},
           {"reasoning_content",
            R"({"facts":["r1"],"entities":["E"],"is":0.9,"su":0.9,"pa":0.9,"vd":0.9,"ru":0.9})"}})),
       {"r1"}, 1, 0.9},
      {"0-10 scores are used as given",
       ContentReply(R"({"facts":["f1"],"is":8,"su":7,"pa":6,"vd":9,"ru":7})"), {"f1"}, 3, 7.55},
      {"no model facts: the rule-based fact",
       ContentReply(R"({"entities":["E"],"is":0.9,"su":0.9,"pa":0.9,"vd":0.9,"ru":0.9})"),
       {kContent}, 1, 0.9},
      {"not JSON: raw fact", ContentReply("I cannot help with that."), {kContent}, 0, 0},
      {"wrong type: raw fact", ContentReply(R"({"facts":"one","is":0.9})"), {kContent}, 0, 0},
      {"no choices: raw fact", R"({"choices":[]})", {kContent}, 0, 0},
  };
  // DistillOne returns only when the result is ready, so each case can replace the reply without
  // waiting for the one before.
  for (const auto& c : cases) {
    Reply(c.reply);
    DistillResult r = engine_->DistillOne({"ep_1", kContent, "", "ns", "a"});
    EXPECT_EQ(r.facts, c.facts) << c.name;
    EXPECT_EQ(r.entities.size(), c.entities) << c.name;
    EXPECT_NEAR(r.overall, c.overall, 1e-9) << c.name;
    // Raw facts carry no index; every other result indexes each fact.
    EXPECT_EQ(r.index.size(), c.overall > 0 ? r.facts.size() : 0u) << c.name;
  }
}

TEST_F(ExtractionTest, EntitiesIndexAndLowScoreCheck) {
  Reply(ContentReply(
      R"({"facts":["Redis 缓存迁移到新节点","用户是否需要换模型"],"entities":["Redis",""],
          "is":0.5,"su":0.5,"pa":0.5,"vd":0.5,"ru":0.5})"));
  // All scores are 0.5, below both thresholds; the result survives only because the reply names
  // entities.
  DistillResult r = engine_->DistillOne({"ep_1", kContent, "", "ns", "a"});
  ASSERT_EQ(r.entities.size(), 2u);  // model entities are taken without filtering
  EXPECT_EQ(r.entities[0], (Entity{"Redis", "entity", {"llm_extracted"}}));
  ASSERT_EQ(r.index.size(), 2u);
  EXPECT_EQ(r.index[0].primary, "Redis");
  // The reply has no decisions list, so this kind comes from indexing the fact itself.
  EXPECT_EQ(r.index[1].kind, "decision");
  EXPECT_DOUBLE_EQ(r.index[0].weight, 0.5);

  std::vector<std::pair<std::string, double>> checks;
  int hooks = 0;
  // The check gets the episode id and the overall score. The string it returns only ends up in the
  // log line.
  engine_->SetLowScoreCheck([&](const std::string& id, double score) {
    checks.emplace_back(id, score);
    return std::optional<std::string>("notified");
  });
  engine_->SetCompletionHook([&](const DistillResult&, const DistillInput&) { ++hooks; });
  // EmitResult calls the hooks on this thread, so the plain counters need no lock and can be read
  // right after it.
  engine_->EmitResult({"ep_1", kContent, "", "ns", "a"}, r);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0], (std::pair<std::string, double>{"ep_1", 0.5}));
  EXPECT_EQ(hooks, 1);

  // Nothing happens for a result without facts; raw facts (overall 0) are not checked.
  engine_->EmitResult({"ep_2", kContent, "", "ns", "a"}, DistillResult{});
  engine_->EmitResult({"ep_3", kContent, "", "ns", "a"}, RawFactResult(kContent));
  // The two calls are for ep_1 and ep_3; ep_2 had no facts, so EmitResult returned before reaching
  // the hook.
  EXPECT_EQ(hooks, 2);
  EXPECT_EQ(checks.size(), 1u);
}

TEST_F(ExtractionTest, PromptCarriesTheContentCutTo1000CodePoints) {
  Reply(ContentReply(R"({"facts":["f"],"entities":["E"],"is":1,"su":1,"pa":1,"vd":1,"ru":1})"));
  std::string long_content;
  // One code point over the limit, and three bytes each, so a cut that counted bytes would give a
  // different prompt.
  for (int i = 0; i < 1001; ++i) long_content += "字";
  engine_->DistillOne({"ep_1", long_content, "", "ns", "a"});
  engine_->DistillOne({"ep_2", kContent, "", "ns", "a"});
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  Json body = Json::parse(reqs[0].body);
  // The fixture sets only the endpoint, so these three values are the defaults of EngineConfig.
  EXPECT_EQ(body["model"], "deepseek/deepseek-v4-pro");
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["max_tokens"], 1200);
  std::string prompt = body["messages"][0]["content"];
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(prompt.rfind("你是一个个人信息提取器。", 0), 0u);
  EXPECT_TRUE(EndsWith(prompt, "\n内容:\n" + TruncateCodePoints(long_content, 1000) + "..."));
  std::string prompt2 = Json::parse(reqs[1].body)["messages"][0]["content"];
  EXPECT_TRUE(EndsWith(prompt2, "\n内容:\n" + kContent));
  EXPECT_EQ(ExtractionPrompt(kContent), prompt2);
  // The prompt asks for scores from 0 to 1, but nothing rescales others: the table above expects
  // 7.55 from a reply on a 0-10 scale.
  EXPECT_NE(prompt2.find("不要用 0-10 整数"), std::string::npos);
}

TEST(Extraction, WithoutAModelEveryEpisodeIsARawFact) {
  ManualClock clock;
  TaskRunner runner;
  std::string closed_url;
  {
    // The server is destroyed at the end of this block, leaving a well-formed URL with nothing
    // listening behind it.
    CannedHttpServer gone([](const ReceivedRequest&) { return std::string(); });
    closed_url = gone.url();
  }
  // The two endpoints reach the raw fact by different paths: the empty one returns before a
  // request is made, the closed one fails inside the chat call.
  for (std::string endpoint : {std::string(), closed_url}) {
    EngineConfig cfg;
    cfg.llm_endpoint = endpoint;
    cfg.http_timeout = 5s;
    Engine e(cfg, clock, runner);
    // Exactly 20 bytes is not enough for a fact; the content must be longer.
    EXPECT_EQ(e.DistillOne({"ep", std::string(20, 'x'), "", "ns", "a"}).facts.size(), 0u);
    DistillResult r = e.DistillOne({"ep", kContent, "", "ns", "a"});
    EXPECT_EQ(r.facts, std::vector<std::string>{kContent}) << endpoint;
    EXPECT_TRUE(r.entities.empty());
    EXPECT_EQ(r.overall, 0);
  }
}

TEST(ExtractFacts, RuleBasedEntities) {
  struct Case {
    const char* content;
    std::vector<Entity> want;
  };
  // The wanted entities are listed in the order the extractor adds them, since comparing vectors
  // is order-sensitive. For one word that means capitalised, then Chinese, then technical.
  const std::vector<Case> cases = {
      {"GPU4090", {{"GPU4090", "entity", {"extracted"}}, {"GPU4090", "entity", {"technical"}}}},
      {"Redis", {{"Redis", "entity", {"extracted"}}}},
      {"配置文件", {{"配置文件", "fact", {"extracted"}}}},
      {"张三", {{"张三", "entity", {"extracted"}}}},
      {"2024", {{"2024", "entity", {"technical"}}}},
      {"The", {}},
      {"(Redis), redis Redis。", {{"Redis", "entity", {"extracted"}}}},
      {"a 1 x9", {{"x9", "entity", {"technical"}}}},
      {"一二三四五六七", {}},  // seven characters (21 bytes) is too long for a Chinese part
      {"用Go写的服务", {{"用写的服务", "fact", {"extracted"}}}},  // contains 服务
      {"塔米项目v2", {{"塔米项目", "fact", {"extracted"}}, {"塔米项目v2", "entity", {"technical"}}}},
  };
  for (const auto& c : cases) {
    auto [facts, ents] = ExtractFacts(c.content);
    EXPECT_EQ(ents, c.want) << c.content;
  }
  // The content is 206 code points long, so the fact is its first 200 plus the ellipsis and the
  // tail is lost.
  auto [facts, ents] = ExtractFacts(std::string(201, 'a') + " tail");
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0], std::string(200, 'a') + "...");
  EXPECT_TRUE(ExtractFacts("short text").first.empty());
}

TEST(DecodeLLMResponse, MissingKeysAreZeroWrongTypesFail) {
  // A null list counts as missing rather than as a wrong type.
  auto r = DecodeLLMResponse(R"({"facts":["a"],"vd":1,"unknown":{"x":1},"entities":null})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->facts, std::vector<std::string>{"a"});
  EXPECT_EQ(r->vd, 1);
  EXPECT_EQ(r->is, 0);
  EXPECT_TRUE(r->entities.empty());
  // A number inside a string is not converted, so this is an error and not a score of 0.8.
  EXPECT_FALSE(DecodeLLMResponse(R"({"is":"0.8"})").ok());
  EXPECT_FALSE(DecodeLLMResponse(R"([1,2])").ok());
  EXPECT_FALSE(DecodeLLMResponse("").ok());
}

}  // namespace
}  // namespace tamri::distill
