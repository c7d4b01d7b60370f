#include "distill/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamri::distill {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(HardRules, Table) {
  struct Case {
    std::string content;
    bool pass;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"好的好的好的好的好的", true, "ten distinct neighbours, density 10/30"},
      {"好好好好好好好好好好", false, "repeats only, density 0"},
      {"什么是向量数据库以及它的用途", false, "definition request prefix"},
      {"介绍一下你们的部署流程和上线时间", false, "explanation request prefix"},
      {"The deployment of the new cache layer finished on Tuesday without any errors.", true,
       "plain English sentence"},
      {"short", false, "fewer than ten code points"},
      {"你好", false, "greeting, too short"},
      {"     你好     ", false, "greeting padded with spaces"},
      {"    OK        ", false, "upper-case greeting padded"},
      {"          ", false, "blank"},
      {"我们决定。采用新的向量数据库来存储。记忆数据吧", true, "20 meaningful of 22 code points"},
      {Repeat("ab", 2500), true, "5000 code points"},
      {Repeat("ab", 2500) + "c", false, "5001 code points"},
      {"!!!!!!!!!!!!!!!!!!!!", false, "listed punctuation only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HardRulesPass(c.content), c.pass) << c.why << ": " << c.content.substr(0, 40);
  }
}

TEST(HardRules, DensityBoundaryIsInclusiveAndLanguageNeutral) {
  // Three meaningful characters and seven listed marks: exactly 0.3, which passes, in either
  // script; one meaningful character fewer drops it below.
  for (std::string s : {"a!b!c!!!!!", "甲!乙!丙!!!!!"}) {
    EXPECT_DOUBLE_EQ(ContentDensity(s), 0.3) << s;
    EXPECT_TRUE(HardRulesPass(s)) << s;
  }
  for (std::string t : {"a!b!!!!!!!", "甲!乙!!!!!!!"}) {
    EXPECT_LT(ContentDensity(t), 0.3) << t;
    EXPECT_FALSE(HardRulesPass(t)) << t;
  }
  // The same fact in Chinese and in English is kept either way.
  EXPECT_TRUE(HardRulesPass("线上服务器的 SSH 端口改成了 2222，默认的 22 端口已经关闭。"));
  EXPECT_TRUE(HardRulesPass("The SSH port of the production servers is now 2222; 22 is closed."));
}

TEST(ContentDensity, Table) {
  struct Case {
    std::string text;
    double want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"好的好的好的好的好的", 1.0},
      {"好好好好好好好好好好", 0},
      {"ab cd", (4 - 0) / 5.0},           // one space: 1/2 = 0 by integer division
      {"ab  cd", (4 - 1) / 6.0},          // two spaces
      {"aaaa", (1 - 3 / 3) / 4.0},        // three repeats
      {"a,b，c", 4.0 / 5},                // the full-width comma counts as ordinary
      {"a\tb\nc\rd ", (4 - 4 / 2) / 8.0},  // tab, line feed, carriage return, space
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ContentDensity(c.text), c.want) << c.text;
}

TEST(ClassifyFact, Table) {
  struct Case {
    const char* fact;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"已经完成部署，因此可以上线", "action"},  // action list before conclusion list
      {"是否需要换模型", "decision"},             // 换 is a decision word, tried first
      {"我们决定使用 SQLite", "decision"},
      {"服务是否稳定", "question"},
      {"Is it ready?", "question"},
      {"结论是缓存有效", "conclusion"},
      {"The sky is blue", "fact"},
      {"", "fact"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyFact(c.fact), c.kind) << c.fact;
}

TEST(AAAKIndex, EntriesSkipBlankFactsAndKeepNumbers) {
  std::vector<Entity> ents = {{"Redis", "entity", {}}, {"", "entity", {}}, {"SQLite", "entity", {}}};
  std::string long_fact = Repeat("数", 41);
  auto idx = BuildAAAKIndex({"   ", "Redis and SQLite store the cache, the cache, data.", long_fact},
                            ents, 0.75);
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[0].fact_id, "F2");
  EXPECT_EQ(idx[0].primary, "Redis");
  EXPECT_EQ(idx[0].entities, (std::vector<std::string>{"Redis", "SQLite"}));
  // "and" and "the" are stop words; "cache," trims to "cache" and is kept once.
  EXPECT_EQ(idx[0].keywords, (std::vector<std::string>{"Redis", "SQLite", "store"}));
  EXPECT_EQ(idx[0].kind, "fact");
  EXPECT_DOUBLE_EQ(idx[0].weight, 0.75);
  EXPECT_EQ(idx[1].fact_id, "F3");
  EXPECT_EQ(idx[1].quote, Repeat("数", 40) + "...");
  EXPECT_EQ(idx[1].primary, long_fact);  // no entity, no spaces: the whole word
}

TEST(AAAKIndex, Pickers) {
  EXPECT_EQ(PickPrimary("The (Cache) is fast", {}), "Cache");  // "The" is a stop word
  EXPECT_EQ(PickPrimary("a I ok", {}), "ok");
  EXPECT_EQ(PickPrimary("a b", {}), "");
  EXPECT_EQ(PickPrimary("用户使用Redis", {"Go", "Redis"}), "Redis");
  EXPECT_EQ(PickRelatedEntities("A B C D E", {"A", "B", "A", "C", "D", "E"}, 4),
            (std::vector<std::string>{"A", "B", "A", "C"}));
  // Case-insensitive de-duplication keeps the first spelling; 11 code points is too long;
  // "【】" is punctuation-only after trimming (empty).
  EXPECT_EQ(PickKeywords("Redis redis 【】 abcdefghijk 模型 x 部署", 3),
            (std::vector<std::string>{"Redis", "模型", "部署"}));
}

TEST(TextRules, Helpers) {
  EXPECT_TRUE(IsStopWord("the"));
  EXPECT_FALSE(IsStopWord("The"));  // callers lower-case first
  EXPECT_FALSE(IsStopWord("cache"));
  EXPECT_TRUE(ContainsAny("部署完成", {"完成", "x"}));
  EXPECT_FALSE(ContainsAny("abc", {}));
  EXPECT_TRUE(IsPunctuationOnly(""));
  EXPECT_TRUE(IsPunctuationOnly("，。!?--"));
  EXPECT_FALSE(IsPunctuationOnly("-a-"));
  EXPECT_FALSE(IsPunctuationOnly("３"));  // full-width digit is a decimal digit
  EXPECT_FALSE(IsPunctuationOnly("é"));
  EXPECT_EQ(TrimWordPunct("【“x”】"), "“x”");  // curly quotes are not in the set
  EXPECT_EQ(TrimWordPunct("(（Redis）),"), "Redis");
  EXPECT_EQ(CutWithEllipsis("héllo", 5), "héllo");
  EXPECT_EQ(CutWithEllipsis("héllo!", 5), "héllo...");
}

TEST(TextSimilarity, Table) {
  struct Case {
    const char* a;
    const char* b;
    double want;
  };
  const std::vector<Case> cases = {
      {"redis cache", "redis", 1.0},
      {"a b", "c d", 0.0},  // single letters are not tokens
      {"Redis Cache", "redis cache", 1.0},
      {"向量数据库", "向量数据库", 1.0},
      {"redis redis", "redis cache", 1.0},
      {"redis redis go", "redis", 2.0},  // a's duplicates count: can exceed 1
      {"memory store", "graph store", 0.5},
      {"", "redis", 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(TextSimilarity(c.a, c.b), c.want) << c.a << "|" << c.b;
}

TEST(TokenizeWords, AsciiWordsThenChineseBigrams) {
  EXPECT_EQ(TokenizeWords("Use GPU4090, a 向量库 and 中x文"),
            (std::vector<std::string>{"use", "gpu4090", "and", "向量", "量库"}));
  // Characters past U+9FA5 end a bigram run; accented letters end an ASCII run.
  EXPECT_EQ(TokenizeWords("caf\u00e9s \u9fa6\u4e00\u4e8c"),
            (std::vector<std::string>{"caf", "一二"}));
}

}  // namespace
}  // namespace tamri::distill
