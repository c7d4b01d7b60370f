/*
 * Tests the local models first directly and then through the HTTP server. The embedder, tokeniser
 * and reranker are checked by properties such as unit length, score range and independence from
 * other documents, with exact results where the rules fix them. The chat responder is driven by
 * helpers that build whole prompts in the layout it parses, and its answers are decoded as a
 * caller would decode them. The ModelServerTest fixture sends requests through a router, so route
 * registration, validation and reply shapes are covered together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "http/router.h"
#include "models/chat_responder.h"
#include "models/hashing_embedder.h"
#include "models/lexical_reranker.h"
#include "models/model_server.h"
#include "models/text_features.h"
#include "tests/support/support.h"

namespace tamri::models {
namespace {

// A plain dot product. It equals the cosine only because Embed returns unit-length vectors. `b`
// must be at least as long as `a`, since only the length of `a` is checked.
double Cos(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

// The square root of a vector's dot product with itself, that is its length.
double Norm(const std::vector<float>& a) { return std::sqrt(Cos(a, a)); }

// The empty text matters most here: it yields no terms, so Embed falls back to hashing the raw
// bytes. Without that fallback its length would be 0 and not 1.
TEST(HashingEmbedder, DeterministicUnitLengthVectors) {
  HashingEmbedder e;
  for (const char* t : {"Redis runs on port 6380", "配置文件在 /etc/tamri 目录", "", "!!! ???", "a"}) {
    std::vector<float> v = e.Embed(t);
    ASSERT_EQ(v.size(), 1024u) << t;
    EXPECT_NEAR(Norm(v), 1.0, 1e-5) << "every text, even empty or punctuation only: " << t;
    // Compared exactly and against a fresh embedder, so a result that depended on earlier calls or
    // on the instance would fail.
    EXPECT_EQ(v, HashingEmbedder().Embed(t)) << "same text, same vector: " << t;
  }
  EXPECT_EQ(HashingEmbedder(256).Embed("x y z").size(), 256u);
  EXPECT_NEAR(Cos(e.Embed("hello world"), e.Embed("Hello World!")), 1.0, 1e-5)
      << "case and punctuation do not change the features";
}

TEST(HashingEmbedder, SimilarTextsCloseUnrelatedNearZero) {
  HashingEmbedder e;
  struct Pair {
    const char* a;
    const char* b;
    double min, max;
  } pairs[] = {
      {"the redis server listens on port 6380", "redis listens on port 6380 on this server", 0.5, 1},
      {"deploy the backend service with docker compose", "deployed the backend services using docker",
       0.35, 1},
      {"用户喜欢喝绿茶", "用户每天早上喝绿茶", 0.4, 1},
      {"the redis server listens on port 6380", "my sister adopted a small grey kitten", -0.15, 0.15},
      {"用户喜欢喝绿茶", "服务器的磁盘快满了", -0.15, 0.15},
      {"quarterly revenue grew by twelve percent", "the hiking trail was closed after the storm",
       -0.15, 0.15},
  };
  for (const auto& p : pairs) {
    double c = Cos(e.Embed(p.a), e.Embed(p.b));
    EXPECT_GE(c, p.min) << p.a << " | " << p.b;
    EXPECT_LE(c, p.max) << p.a << " | " << p.b;
  }
}

// Tokenize lower-cases, breaks 7.2 into two terms and gives each CJK character its own. Words,
// tested last, keeps the case and only trims the punctuation around a word.
TEST(TextFeatures, TokenizeAndSplit) {
  std::vector<Term> t = Tokenize("Redis 7.2, 配置文件");
  std::vector<std::string> texts;
  for (auto& x : t) texts.push_back(x.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"redis", "7", "2", "配", "置", "文", "件"}));
  // The embedder forms bigrams only within a run, so the run numbers decide which neighbours count
  // as a phrase.
  EXPECT_NE(t[1].run, t[3].run) << "a change of script starts a new run";
  // The dots in v1.2 and redis.conf do not end a sentence because no space follows them, while the
  // CJK marks end one without a space. The end mark stays with its sentence, and a newline also
  // splits.
  EXPECT_EQ(SplitSentences("Use v1.2 with redis.conf. Then restart!  好的。下一步？\nlast"),
            (std::vector<std::string>{"Use v1.2 with redis.conf.", "Then restart!", "好的。", "下一步？", "last"}));
  EXPECT_EQ(Words("  (Redis), 【配置】 x "), (std::vector<std::string>{"Redis", "配置", "x"}));
}

// Documents 1 and 3 both contain "redis" and "persistence", so they must take the first two
// places. Which of them leads is left open, so that a change of weights does not break the test.
TEST(LexicalReranker, MatchingDocumentsFirstScoresInRange) {
  HashingEmbedder e;
  // The reranker keeps a reference to the embedder, so `e` has to be declared first and live
  // longer.
  LexicalReranker r(e);
  std::vector<std::string> docs = {"the cat sat on the mat", "redis persistence uses AOF and RDB files",
                                   "weather is sunny today", "configure redis AOF persistence"};
  auto ranked = r.Rank("how does redis persistence work", docs, 0);
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_TRUE(ranked[0].index == 1 || ranked[0].index == 3);
  EXPECT_TRUE(ranked[1].index == 1 || ranked[1].index == 3);
  for (size_t i = 0; i < ranked.size(); ++i) {
    EXPECT_GE(ranked[i].score, 0.0);
    EXPECT_LE(ranked[i].score, 1.0);
    // The first entry has no predecessor, and i - 1 would wrap around for an unsigned 0.
    if (i) {
      EXPECT_GE(ranked[i - 1].score, ranked[i].score);
    }
  }
  // Here top_n is below the document count and cuts the list, while the 0 above kept all four.
  EXPECT_EQ(r.Rank("redis", docs, 2).size(), 2u);
  EXPECT_TRUE(r.Rank("redis", {}, 3).empty());
}

// Guards the rule that lets a caller split documents into batches and compare the scores.
// Statistics taken over the request, such as document frequencies, would make the second and third
// requests score `doc` differently from the first.
TEST(LexicalReranker, ScoreDependsOnlyOnQueryAndDocument) {
  HashingEmbedder e;
  LexicalReranker r(e);
  const std::string q = "which port does the staging redis use";
  const std::string doc = "The staging Redis listens on port 6380.";
  // The same document alone, among documents full of the query's words, and among unrelated ones.
  const std::vector<std::vector<std::string>> requests = {
      {doc},
      {doc, "redis redis redis", "staging port, staging port", "port 6379 for redis on staging"},
      {"the weather is sunny", "a recipe for bread", doc},
  };
  std::vector<double> scores;
  for (const auto& docs : requests) {
    for (const RankedDocument& d : r.Rank(q, docs, 0)) {
      // `doc` is found by its text, since its position differs between requests (0, 0 and 2) and
      // the results come back sorted by score.
      if (docs[static_cast<size_t>(d.index)] == doc) scores.push_back(d.score);
    }
  }
  // One score per request is required before scores[0] is read; an empty list would make that read
  // invalid.
  ASSERT_EQ(scores.size(), requests.size());
  EXPECT_GT(scores[0], 0.5);
  for (double s : scores) EXPECT_DOUBLE_EQ(s, scores[0]);
}

// The prompts as the service writes them (their fixed text shortened where the responder does
// not look).
std::string DistillPrompt(const std::string& content) {
  // The content goes last, after its heading line, so everything behind that heading belongs to
  // it. The sample JSON above it holds a fact of its own that must not turn up in the answer.
  return "你是一个个人信息提取器。从以下对话内容中提取所有可能的用户事实信息，以JSON格式返回。\n"
         "重要指令:\n1. ...\n输出格式:\n{\"facts\": [\"独立事实1\"], \"is\": 0.8}\n"
         "要求：除非消息完全无意义，否则提取并输出为事实。\n内容:\n" + content;
}

// The weights add up to 1 (0.2 + 0.2 + 0.15 + 0.25 + 0.2), so scores in 0..1 give an overall score
// in 0..1, and the 0.7 threshold is on the same scale.
double Overall(const Json& r) {
  return 0.2 * r["is"].get<double>() + 0.2 * r["su"].get<double>() + 0.15 * r["pa"].get<double>() +
         0.25 * r["vd"].get<double>() + 0.2 * r["ru"].get<double>();
}

// Whether the service keeps the episode: some fact and (overall 0.7 or vd 0.8, or any entity).
bool Kept(const Json& r) {
  // A fact is required in any case: neither high scores nor entities keep an episode without one.
  return !r["facts"].empty() &&
         (Overall(r) >= 0.7 || r["vd"].get<double>() >= 0.8 || !r["entities"].empty());
}

TEST(ChatResponder, DistillationKeepsInformationDropsFiller) {
  ChatResponder c;
  struct Case {
    std::string content;
    bool kept;
    size_t facts;
  } cases[] = {
      {"The staging Redis server listens on port 6380 and uses AOF persistence.", true, 1},
      {"[2024-05-01 10:00, Wed] user: I prefer green tea in the morning.\n"
       "[2024-05-01 10:01, Wed] user: My sister lives in Lisbon.",
       true, 2},
      {"用户的服务器部署在北京机房，显卡是RTX4090。", true, 1},
      {"ok thanks!", false, 0},
      {"你好 谢谢 哈哈", false, 0},
      {"hi", false, 0},
      {"I like tea.", true, 1},
      {"Thanks! Kubernetes.", false, 0},
  };
  for (const auto& tc : cases) {
    // Json::parse throws on text that is not JSON, so this also checks that the answer is bare
    // JSON.
    Json r = Json::parse(c.Respond({DistillPrompt(tc.content)}));
    EXPECT_EQ(r["facts"].size(), tc.facts) << tc.content << "\n" << r.dump();
    EXPECT_EQ(Kept(r), tc.kept) << tc.content << "\n" << r.dump();
    for (const char* k : {"is", "su", "pa", "vd", "ru"}) {
      EXPECT_GE(r[k].get<double>(), 0.0);
      EXPECT_LE(r[k].get<double>(), 1.0);
    }
  }
  // One sentence of each sort, spread over two lines, to check that each lands in its own list.
  Json r = Json::parse(c.Respond({DistillPrompt(
      "[2024-05-01 10:00, Wed] user: We decided to move the cache to Redis 7.2 on host db-2.\n"
      "I restarted the GPU4090 node yesterday. Should we enable TLS for the API?")}));
  // The whole list is compared, so a sentence wrongly filed here as well would fail. The text
  // comes back without its timestamp and speaker prefix.
  EXPECT_EQ(r["decisions"], Json::array({"We decided to move the cache to Redis 7.2 on host db-2."}));
  EXPECT_EQ(r["actions_taken"], Json::array({"I restarted the GPU4090 node yesterday."}));
  EXPECT_EQ(r["open_questions"], Json::array({"Should we enable TLS for the API?"}));
  std::vector<std::string> ents = r["entities"].get<std::vector<std::string>>();
  // Only the presence of these names is required; further entities are allowed.
  for (const char* want : {"Redis", "db-2", "GPU4090", "TLS", "API"}) {
    EXPECT_NE(std::find(ents.begin(), ents.end(), want), ents.end()) << want << " in " << r["entities"];
  }
  EXPECT_EQ(std::find(ents.begin(), ents.end(), "We"), ents.end()) << "sentence-initial stop word";
}

// Content on a single line stays one fact even with a semicolon in it. With several lines, a
// semicolon splits only where the next clause can stand alone: "failover is manual" stays
// attached, while the clause on the staging instance becomes its own fact. The mark stays with the
// clause before it.
TEST(ChatResponder, OneLineEpisodeIsOneFactClausesSplitOnlyWhenTheyStandAlone) {
  ChatResponder c;
  struct Case {
    std::string content;
    std::vector<std::string> facts;
  } cases[] = {
      {"Production Postgres runs on db-prod-1 with a hot standby on db-prod-2; failover is manual.",
       {"Production Postgres runs on db-prod-1 with a hot standby on db-prod-2; failover is "
        "manual."}},
      {"user: 线上数据库在 db-1 上；切换是手动的。", {"线上数据库在 db-1 上；切换是手动的。"}},
      // Several lines: sentences apart; a clause that leans on its sentence stays with it.
      {"Postgres runs on db-prod-1; failover is manual.\n"
       "The Redis cache listens on port 6380 on every node; the staging Redis instance listens on "
       "port 6381 instead.",
       {"Postgres runs on db-prod-1; failover is manual.",
        "The Redis cache listens on port 6380 on every node;",
        "the staging Redis instance listens on port 6381 instead."}},
  };
  for (const auto& tc : cases) {
    Json r = Json::parse(c.Respond({DistillPrompt(tc.content)}));
    // Whole vectors are compared, so the order of the facts and their punctuation count too.
    EXPECT_EQ(r["facts"].get<std::vector<std::string>>(), tc.facts) << tc.content;
  }
}

// Builds the prompt with a worked example ahead of the real input. Both use the same headings for
// target and candidates, so a parser that took the first match would read the example.
std::string ConsolidatePrompt(const std::string& target, const std::vector<std::string>& cands) {
  std::string p =
      "你是一个记忆管理助手。你的任务是判断目标记忆应该被更新、删除还是忽略，基于候选源记忆。\n"
      "决策规则:\n1. update: ...\n输出必须是 JSON 结构:\n"
      "{\"action\": \"update\" | \"delete\" | \"ignore\", \"new_memory\": \"...\"}\n"
      "示例1:\n目标记忆: 用户喜欢咖啡\n候选记忆:\n- 用户喜欢拿铁\n输出: {\"action\": \"update\"}\n\n"
      "以下是新的目标记忆和候选记忆。请根据规则决定合适的操作（update、delete 或 ignore）。\n"
      "目标记忆: " + target + "\n\n候选记忆:\n";
  // The newline goes before each candidate but the first, so "c d" and "e" become two bullet lines
  // with no trailing newline.
  for (size_t i = 0; i < cands.size(); ++i) p += (i ? "\n- " : "- ") + cands[i];
  return p;
}

// The rows cover each outcome: a candidate that adds detail updates, one that negates the target
// deletes. Ignore has two causes: an unrelated candidate, and one that says less than the target
// already does.
TEST(ChatResponder, ConsolidationDecisions) {
  std::string target;
  std::vector<std::string> cands;
  ASSERT_TRUE(ParseConsolidatePrompt(ConsolidatePrompt("A b", {"c d", "e"}), target, cands));
  EXPECT_EQ(target, "A b") << "the last target, not the worked example's";
  EXPECT_EQ(cands, (std::vector<std::string>{"c d", "e"}));

  ChatResponder c;
  struct Case {
    const char* target;
    const char* candidate;
    const char* action;
  } cases[] = {
      {"The user likes coffee", "The user likes coffee with oat milk in the morning", "update"},
      {"The deploy script lives in the ops repository", "The deploy script in the ops repository needs bash 5",
       "update"},
      {"The user lives in Berlin", "The user no longer lives in Berlin", "delete"},
      {"用户住在北京", "用户不再住在北京", "delete"},
      {"The user likes coffee", "The quarterly report is due on Friday", "ignore"},
      {"The user likes coffee with milk", "The user likes coffee", "ignore"},
  };
  for (const auto& tc : cases) {
    Json r = Json::parse(c.Respond({ConsolidatePrompt(tc.target, {tc.candidate})}));
    EXPECT_EQ(r["action"], tc.action) << tc.target << " | " << tc.candidate;
    if (std::string(tc.action) == "update") {
      std::string merged = r["new_memory"];
      // Either subject will do, since one update row is about coffee and the other about the
      // deploy script.
      EXPECT_NE(merged.find("coffee") != std::string::npos ? merged.find("coffee") : merged.find("deploy"),
                std::string::npos);
      for (const char* w : {"oat", "bash"}) {
        // "oat" and "bash" each occur in one candidate only, so each is looked for only in the row
        // whose candidate brought it in. The merge must keep what is new.
        if (std::string(tc.candidate).find(w) != std::string::npos) {
          EXPECT_NE(merged.find(w), std::string::npos);
        }
      }
    }
  }
  // Each text has words the other lacks ("lives" against "needs bash 5"), and the merged text
  // holds both sentences, target first, each closed with a full stop.
  Json merged = c.Consolidate("The deploy script lives in the ops repository",
                              {"The deploy script in the ops repository needs bash 5"});
  EXPECT_EQ(merged["new_memory"],
            "The deploy script lives in the ops repository. The deploy script in the ops repository needs bash 5.");
}

// The excerpt stands between its heading and the output format, so a reader must cut at both ends.
// The format section has sample entities and a sample name that must not leak into the answer.
std::string SkillPrompt(const std::string& excerpt) {
  return "给定以下记忆内容，生成一个可执行的 prompt 模板。\n\n要求：\n1. 识别记忆中的可变参数，用 {param} "
         "格式标注\n\n记忆内容：\n" + excerpt + "\n\n输出格式（JSON，无其他内容）：\n{\n  \"prompt_template\": "
         "\"你的执行指令模板，包含 {参数} 占位符\",\n  \"entities\": [\"实体1\", \"实体2\", \"实体3\"],\n"
         "  \"skill_name\": \"简短名称-基于主题\"\n}";
}

// The excerpt holds one value for each of the host, date and path placeholders; {context} is
// expected as well, though nothing in the excerpt corresponds to it.
TEST(ChatResponder, SkillTemplateEntitiesAndName) {
  ChatResponder c;
  std::string out = c.Respond({SkillPrompt("Restart the GPU node at 10.0.0.7 on Friday using /opt/gpu/restart.sh")});
  Json r = Json::parse(out);  // a bare object, no code fence: the skill caller does not clean it
  std::string tmpl = r["prompt_template"];
  for (const char* ph : {"{host}", "{date}", "{path}", "{context}"}) {
    EXPECT_NE(tmpl.find(ph), std::string::npos) << ph << " in " << tmpl;
  }
  // The placeholder must replace the literal address, not stand beside it.
  EXPECT_EQ(tmpl.find("10.0.0.7"), std::string::npos);
  // The name is lower case, joined by hyphens and leaves out "the": "Restart the GPU node" becomes
  // restart-gpu-node.
  EXPECT_EQ(r["skill_name"], "restart-gpu-node");
  std::vector<std::string> ents = r["entities"].get<std::vector<std::string>>();
  EXPECT_LE(ents.size(), 5u);
  EXPECT_NE(std::find(ents.begin(), ents.end(), "GPU"), ents.end()) << r["entities"];

  // An excerpt without spaces or Latin words must still give a usable name; its wording is left
  // open.
  Json zh = Json::parse(c.Respond({SkillPrompt("每周五重启北京机房的显卡服务器")}));
  EXPECT_FALSE(zh["skill_name"].get<std::string>().empty());
  EXPECT_NE(zh["prompt_template"].get<std::string>().find("{context}"), std::string::npos);
}

// The summary stops after two sentences. An empty conversation gives an empty string, which the
// chat handler relies on when a request has no user message.
TEST(ChatResponder, OtherPromptsGetAShortSummary) {
  ChatResponder c;
  EXPECT_EQ(c.Respond({"First sentence here. Second one! Third is dropped."}),
            "First sentence here. Second one!");
  EXPECT_EQ(c.Respond({}), "");
}

// Sets up a server and a router for each test, so no state such as the id counter carries over
// from one test to the next.
class ModelServerTest : public ::testing::Test {
 protected:
  // Register can be called here because the constructor body runs after all members, router_
  // included, have been built.
  ModelServerTest() : server_(1024, clock_) { server_.Register(router_); }
  http::Response Call(const std::string& method, const std::string& path, const std::string& body) {
    return tamri::testing::ServeInProcess(router_, method, path, body);
  }
  // The order of these members matters. server_ refers to clock_, and the handlers in router_
  // point to server_; members are destroyed in reverse, so each goes before what it depends on.
  ManualClock clock_;
  ModelServer server_;
  http::Router router_;
};

// The reply echoes a model name the server does not know. A single string must give the same list
// shape as an array, with one entry.
TEST_F(ModelServerTest, EmbeddingsOneTextOrAList) {
  auto w = Call("POST", "/v1/embeddings", R"({"model":"bge-m3","input":["alpha beta","gamma"]})");
  ASSERT_EQ(w.status, 200) << w.body;
  Json r = Json::parse(w.body);
  EXPECT_EQ(r["object"], "list");
  EXPECT_EQ(r["model"], "bge-m3");
  ASSERT_EQ(r["data"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(r["data"][i]["index"], i);
    EXPECT_EQ(r["data"][i]["object"], "embedding");
    std::vector<float> v = r["data"][i]["embedding"].get<std::vector<float>>();
    EXPECT_EQ(v, server_.embedder().Embed(i == 0 ? "alpha beta" : "gamma"))
        << "floats survive the text form exactly";
  }
  w = Call("POST", "/v1/embeddings", R"({"input":"one text"})");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(Json::parse(w.body)["data"].size(), 1u);
}

// The GET row has an empty body and still expects 405, which holds only while the method is
// checked before parsing. The rerank rows show that documents are required and that a top_n given
// as a string is not converted.
TEST_F(ModelServerTest, BadBodiesGetOpenAIStyleErrors) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
  } cases[] = {
      {"POST", "/v1/embeddings", "not json", 400},
      {"POST", "/v1/embeddings", R"({"input": [1, 2]})", 400},
      {"POST", "/v1/embeddings", R"({"model": "x"})", 400},
      {"GET", "/v1/embeddings", "", 405},
      {"POST", "/v1/rerank", R"({"query": "q"})", 400},
      {"POST", "/v1/rerank", R"({"query": "q", "documents": ["a"], "top_n": "2"})", 400},
      {"POST", "/v1/chat/completions", R"({"messages": []})", 400},
      {"POST", "/v1/chat/completions", R"({"messages": ["x"]})", 400},
      {"GET", "/nope", "", 404},
  };
  for (const auto& tc : cases) {
    auto w = Call(tc.method, tc.path, tc.body);
    EXPECT_EQ(w.status, tc.status) << tc.path << " " << tc.body;
    // Parsing the body shows that each refusal, the unknown path included, is JSON with a message
    // and a type.
    Json r = Json::parse(w.body);
    EXPECT_TRUE(r["error"]["message"].is_string()) << w.body;
    EXPECT_TRUE(r["error"]["type"].is_string()) << w.body;
  }
}

// Covers the reply fields that clients read, not the quality of the ranking or the answer.
TEST_F(ModelServerTest, RerankAndChatReplyShapes) {
  auto w = Call("POST", "/v1/rerank",
                R"({"model":"m","query":"redis port","documents":["cats","redis listens on port 6380","x"],"top_n":2})");
  ASSERT_EQ(w.status, 200) << w.body;
  Json r = Json::parse(w.body);
  ASSERT_EQ(r["results"].size(), 2u);
  // The index is the place in the request, not the rank: the best match is at 0 in the results but
  // was sent as document 1.
  EXPECT_EQ(r["results"][0]["index"], 1);
  EXPECT_EQ(r["results"][0]["document"]["text"], "redis listens on port 6380");
  EXPECT_TRUE(r["results"][0]["relevance_score"].is_number());

  // Built as Json and dumped, since the prompt contains quotes and newlines that need escaping
  // inside a request body.
  w = Call("POST", "/v1/chat/completions",
           Json{{"model", "deepseek"},
                {"messages", {{{"role", "user"}, {"content", DistillPrompt("Redis listens on port 6380 on db-2.")}}}}}
               .dump());
  ASSERT_EQ(w.status, 200) << w.body;
  r = Json::parse(w.body);
  EXPECT_EQ(r["object"], "chat.completion");
  EXPECT_EQ(r["choices"][0]["message"]["role"], "assistant");
  // The content is itself JSON carried in a string, so it takes a second parse after that of the
  // reply.
  Json answer = Json::parse(r["choices"][0]["message"]["content"].get<std::string>());
  EXPECT_EQ(answer["facts"], Json::array({"Redis listens on port 6380 on db-2."}));

  w = Call("GET", "/health", "");
  EXPECT_EQ(w.status, 200);
  w = Call("GET", "/v1/models", "");
  EXPECT_EQ(Json::parse(w.body)["data"].size(), 3u);
}

}  // namespace
}  // namespace tamri::models
