// Entity-name functions (with Unicode text) and the graph updater.

#include <gtest/gtest.h>

#include <cmath>

#include "common/clock.h"
#include "common/utf8.h"
#include "graph/entity_names.h"
#include "graph/graph_auto.h"
#include "graph/graph_mem.h"

namespace tamri::graph {
namespace {

// Each row feeds one input to four functions, because they differ on the same text. For "!!!"
// EntityID leaves a bare "n_" while NormalizeEntityID falls back to "n_unknown". For "n_already"
// NormalizeEntity keeps the prefix it finds, where the other two add a second one. NormalizeEntity
// also keeps inner spaces but turns a tab into an underscore.
TEST(EntityNames, IdsAndDisplayNames) {
  struct Case {
    std::string in, id, normalized, endpoint, display;
  };
  const std::string long_name(100, 'a');
  const std::vector<Case> cases = {
      {"Docker Compose", "n_docker_compose", "n_docker_compose", "n_docker compose",
       "Docker Compose"},
      {"  Redis / Nginx! ", "n_redis_nginx", "n_redis_nginx", "n_redis _ nginx", "Redis Nginx"},
      {"!!!", "n_", "n_unknown", "n_unknown", "unknown"},
      {"", "n_", "n_unknown", "n_unknown", "unknown"},
      {"数据库 配置", "n_数据库_配置", "n_数据库_配置", "n_数据库 配置", "数据库 配置"},
      {"Docker容器", "n_docker容器", "n_docker容器", "n_docker容器", "Docker容器"},
      {"ÄRGER Straße", "n_ärger_straße", "n_ärger_straße", "n_ärger straße", "ÄRGER Straße"},
      {"ΣΟΦΙΑ", "n_σοφια", "n_σοφια", "n_σοφια", "ΣΟΦΙΑ"},
      {"node-js_v2", "n_node-js_v2", "n_node-js_v2", "n_node-js_v2", "node-js_v2"},
      {"n_already", "n_n_already", "n_n_already", "n_already", "n_already"},
      {"版本٣", "n_版本", "n_版本", "n_版本", "版本٣"},  // non-ASCII digits: ids drop, names keep
      {"a\tb", "n_a_b", "n_a_b", "n_a_b", "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EntityID(c.in), c.id) << c.in;
    EXPECT_EQ(NormalizeEntityID(c.in), c.normalized) << c.in;
    EXPECT_EQ(NormalizeEntity(c.in), c.endpoint) << c.in;
    EXPECT_EQ(CleanEntityName(c.in), c.display) << c.in;
  }
  // The three dots count towards the limit: 77 letters and 3 dots make 80, so a name of exactly 80
  // passes unchanged below.
  EXPECT_EQ(CleanEntityName(long_name), std::string(77, 'a') + "...");
  EXPECT_EQ(CleanEntityName(std::string(80, 'b')), std::string(80, 'b'));
  // Over-long names of multi-byte characters are cut at a character boundary.
  std::string han;
  // The character takes 3 bytes in UTF-8, so 40 of them are 120 bytes. A cut at byte 77 would
  // split the 26th character; backing up to byte 75 keeps 25 whole ones.
  for (int i = 0; i < 40; ++i) han += "字";
  std::string cut = CleanEntityName(han);
  EXPECT_TRUE(ValidUTF8(cut));
  EXPECT_EQ(cut, han.substr(0, 75) + "...");
}

TEST(EntityNames, TypesRelationsAndConflicts) {
  EXPECT_EQ(DetectNodeType("Redis / Nginx!"), "software");
  EXPECT_EQ(DetectNodeType("DOCKER"), "software");
  // The two spellings differ in the first letter alone, so the capital is what makes the name a
  // person.
  EXPECT_EQ(DetectNodeType("Yoral"), "person");
  EXPECT_EQ(DetectNodeType("yoral"), "concept");
  // The endpoints are "a" and "b" throughout, so the third argument alone decides the relation
  // here, in either language and in either case.
  EXPECT_EQ(InferRelation("a", "b", "我们使用Redis"), "uses");
  EXPECT_EQ(InferRelation("a", "b", "USED_BY many"), "uses");
  EXPECT_EQ(InferRelation("a", "b", "Nginx Config file"), "configures");
  EXPECT_EQ(InferRelation("a", "b", "配置文件"), "configures");
  EXPECT_EQ(InferRelation("a", "b", "nothing here"), "related_to");
  EXPECT_TRUE(ConflictPossible("", "", "Redis does NOT run"));
  EXPECT_TRUE(ConflictPossible("", "", "这不对"));
  EXPECT_TRUE(ConflictPossible("", "", "False alarm"));
  EXPECT_FALSE(ConflictPossible("", "", "Redis runs"));
}

TEST(EntityNames, ExtractingEntities) {
  // The text is split at spaces and punctuation stays on the word, so "Redis" and "Redis." count
  // as two entities.
  EXPECT_EQ(ExtractEntitiesFromText("Redis does not run on Windows, Redis."),
            (std::vector<std::string>{"Redis", "Windows,", "Redis."}));
  EXPECT_EQ(ExtractEntitiesFromText("A B Ab ÄÖ"), (std::vector<std::string>{"Ab"}));

  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Spaces next to Latin text change the outcome: "Docker Compose" is found when Han characters
  // touch it and is not when spaces separate them. Results come in order of appearance.
  const std::vector<Case> cases = {
      {"部署Docker Compose到服务器", {"部署", "Docker Compose", "到服务器"}},
      {"部署 Docker Compose 到服务器", {"部署", "到服务器"}},
      {"（Redis）和Redis还有redis", {"Redis", "还有"}},  // repeats differ only in case
      {"一个很长很长很长很长的句子", {}},  // 13 Han characters: too long
      {"「Kafka」", {}},                 // corner brackets are not trimmed
      {"Kafka!", {"Kafka"}},
      {"用A用", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractPotentialEntities(c.text), c.want) << c.text;
  }
}

TEST(EntityNames, NoiseNames) {
  for (const char* noise : {"fts=1", "fts（x", "fts(x", "a）", "（sqlite", "a__b", "(open", "close)",
                            "list,", "x=", "100%", "全角（"}) {
    EXPECT_TRUE(IsNoiseNodeName(noise)) << noise;
  }
  for (const char* fine : {"Docker (engine)", "Redis", "全角（平衡", "a_b", ""}) {
    // This name opens a full-width bracket and does not close it, so it is expected to be noise
    // and must skip the opposite check below.
    if (std::string(fine) == "全角（平衡") {
      EXPECT_TRUE(IsNoiseNodeName(fine));  // unbalanced
      continue;
    }
    EXPECT_FALSE(IsNoiseNodeName(fine)) << fine;
  }
}

// ---- updater ---------------------------------------------------------------------------------

std::vector<Json> EdgesWith(GraphStore& g, const std::string& relation) {
  std::vector<Json> out;
  // The empty namespace takes in edges of all namespaces. Edges keep their insertion order, which
  // lets the tests index the result.
  for (auto& e : g.GetGraph("", 0).edges) {
    if (e["relation"] == relation) out.push_back(e);
  }
  return out;
}

TEST(AutoGraphUpdater, EntitiesBecomeNodesAndPairEdges) {
  InMemoryGraph g;
  // The test never advances this clock between the two updates, so the differing edge ids checked
  // at the end cannot rest on the test moving time forward.
  ManualClock clock;
  AutoGraphUpdater up(&g, clock);
  up.UpdateFromDistill({"", "我们使用Docker部署Redis", {}, {}, {"Docker", "Redis"}, "ns-main"});
  Records nodes = g.ListNodes("ns-main");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0], (Json{{"id", "n_docker"}, {"name", "Docker"}, {"type", "software"},
                            {"namespace", "ns-main"}}));
  EXPECT_EQ(nodes[1]["type"], "concept");
  auto uses = EdgesWith(g, "uses");
  ASSERT_EQ(uses.size(), 1u);
  EXPECT_EQ(uses[0]["source"], "n_docker");
  EXPECT_EQ(uses[0]["target"], "n_redis");
  EXPECT_EQ(uses[0]["weight"], 0.5);
  // rfind with position 0 is a starts-with test; the rest of the id varies from run to run and is
  // not compared.
  EXPECT_EQ(uses[0]["id"].get<std::string>().rfind("e_n_docker_n_redis_", 0), 0u);
  auto co = EdgesWith(g, "CO_OCCURS");
  ASSERT_EQ(co.size(), 1u);
  EXPECT_EQ(co[0]["weight"], 1.0);
  EXPECT_EQ(co[0]["id"].get<std::string>().rfind("co_n_docker_n_redis_", 0), 0u);
  // The episode id, the first field of the input, is empty here, so there is nothing to derive
  // from.
  EXPECT_TRUE(EdgesWith(g, "DERIVED_FROM").empty());

  // The same input again makes new edges with new ids.
  up.UpdateFromDistill({"", "我们使用Docker部署Redis", {}, {}, {"Docker", "Redis"}, "ns-main"});
  auto again = EdgesWith(g, "CO_OCCURS");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[0]["id"], again[1]["id"]);
}

TEST(AutoGraphUpdater, CoOccurrenceWeightShrinksWithMoreNames) {
  InMemoryGraph g;
  AutoGraphUpdater up(&g, SystemClock::Get());
  up.UpdateFromDistill({"", "plain text", {}, {}, {"A1", "B1", "C1"}, "ns"});
  auto co = EdgesWith(g, "CO_OCCURS");
  ASSERT_EQ(co.size(), 3u);
  // Three names make three pairs, and the weight is one over the square root of 3. The two names
  // of the test above make one pair and so weigh 1.0.
  for (const auto& e : co) EXPECT_DOUBLE_EQ(e["weight"].get<double>(), 1 / std::sqrt(3.0));
  EXPECT_EQ(EdgesWith(g, "related_to").size(), 3u);
}

TEST(AutoGraphUpdater, FactsGiveConflictAndDerivationEdges) {
  InMemoryGraph g;
  AutoGraphUpdater up(&g, SystemClock::Get());
  up.UpdateFromDistill({"ep_42", "text", {"Redis does not run on Windows", "open source"}, {},
                        {"Redis"}, "ns"});
  auto cw = EdgesWith(g, "CONFLICTS_WITH");
  // The first fact names Redis and Windows and contains "not", which gives the one conflict edge.
  // The second fact has neither a negation nor a capitalised name.
  ASSERT_EQ(cw.size(), 1u);
  EXPECT_EQ(cw[0]["source"], "n_redis");
  EXPECT_EQ(cw[0]["target"], "n_windows");
  EXPECT_EQ(cw[0]["weight"], 0.3);
  auto df = EdgesWith(g, "DERIVED_FROM");
  ASSERT_EQ(df.size(), 3u);  // one entity and two facts
  EXPECT_EQ(df[0]["source"], "n_redis");
  EXPECT_EQ(df[0]["target"], "ep_42");
  EXPECT_EQ(df[0]["weight"], 0.9);
  EXPECT_EQ(df[1]["source"].get<std::string>().rfind("f_", 0), 0u);
  // Taking each "n_" out of "n_open_source" leaves "opesource", which is this id after its "f_"
  // prefix.
  EXPECT_EQ(df[2]["source"], "f_opesource");
  EXPECT_EQ(AutoGraphUpdater::FactNodeID("open source"), "f_opesource");
  // The one node is n_redis. n_windows exists merely as the endpoint of an edge, which this store
  // accepts.
  EXPECT_EQ(g.ListNodes("").size(), 1u);  // fact and episode nodes are not added as nodes here

  InMemoryGraph empty;
  AutoGraphUpdater(&empty, SystemClock::Get()).UpdateFromDistill({"ep_1", "x", {}, {}, {}, "ns"});
  // An episode id alone makes no edge: there must be an entity or a fact to link to it.
  EXPECT_EQ(empty.Stats().edge_count, 0);
}

}  // namespace
}  // namespace tamri::graph
