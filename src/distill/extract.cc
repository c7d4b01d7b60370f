/*
 * Distils one episode into facts, entities and an index, asking a chat model first and falling
 * back to fixed rules. DistillOne sends the text through CallLLM5D, which builds the prompt, calls
 * the model and decodes its JSON reply; an empty endpoint or a failure in that call gives a raw
 * fact instead. When a usable reply has no entities or no facts, ExtractFacts fills the gap.
 * EmitResult passes a result that has facts to the hooks, which are shared state behind hooks_mu_.
 */
#include "distill/extract.h"

#include <set>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"
#include "distill/engine.h"
#include "distill/rules.h"

namespace tamri::distill {
namespace {

// The text must end with the content line and its newline, since ExtractionPrompt appends the
// episode straight after it. The keys in the output format are the ones DecodeLLMResponse reads: a
// key renamed here but not there would decode as missing, without an error.
constexpr std::string_view kPromptHead = R"(你是一个个人信息提取器。从以下对话内容中提取所有可能的用户事实信息，以JSON格式返回。

输入格式：每行一条消息，形如 "[时间戳, 星期] 说话者: 消息"。

重要指令:
1. 逐条处理每一条消息，判断其中是否包含事实信息；如果包含，把它改写成一个独立、完整的句子提取出来。跳过纯粹的寒暄、语气词和无关的话。不要因为信息看起来很小或很琐碎就跳过它，只有完全无意义的（如"你好"、"哈哈"、"谢谢"）才跳过。
2. 适度补全上下文，使每条事实都是一个清晰、可独立理解的陈述。例如："user: 我下周去杭州出差" 应提取为 "用户下周去杭州出差"；"user: 那本书我看完了，是刘慈欣的《三体》" 应提取为 "用户读完了刘慈欣的《三体》"。
3. 保留所有具体的实体和细节：完整的名称（写出书的完整书名和作者，而不是"一本书"）、完整的地点、具体的事件名称、数字和数量（包括相对的说法）、公司和组织的名称。
4. 推断隐含的信息：几条相关的信息可以归纳出一个总体的模式，把它作为单独的一条，与具体事实并列保留。
5. 时间：区分"什么时候说的"和"什么时候发生的"；相对时间要保留，并以消息的时间戳为参照；持久的事实不需要时间。
6. 另外提取：decisions（做出的决定、选择或否定的方案）、conclusions（最终的结论或答案）、actions_taken（具体采取的行动）、open_questions（尚未解决的问题）以及 entities（关键实体：系统名、工具名、人名、技术术语）。

输出格式（严格的JSON）：
{"facts": ["独立事实1", "独立事实2"], "decisions": ["决定1"], "conclusions": ["结论1"], "actions_taken": ["行动1"], "open_questions": ["问题1"], "entities": ["entity1", "entity2"], "is": 0.8, "su": 0.7, "pa": 0.6, "vd": 0.9, "ru": 0.7}

评分说明：is/su/pa/vd/ru 是 0.0 到 1.0 之间的浮点数（越高越好），不要用 0-10 整数。

要求：除非消息完全无意义，否则提取并输出为事实。facts 要详尽，不要只给1条摘要。

内容:
)";

// Words that mark a Chinese part as a technical fact ("塔米" spells the product name).
const std::vector<std::string_view> kTechWords = {
    "端口", "配置", "系统", "内存", "显卡", "服务", "记忆", "塔米", "飞书", "版本",
    "模型", "工具", "项目", "安装", "部署", "目录", "路径", "开发", "语言"};

bool IsExtractHan(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

}  // namespace

std::string ExtractionPrompt(std::string_view content) {
  std::string p(kPromptHead);
  p.append(content);
  return p;
}

Result<LLMResponse> DecodeLLMResponse(std::string_view text) {
  auto obj = ParseJSONObject(text);
  if (!obj.ok()) return obj.status();
  LLMResponse r;
  JsonDecoder d(*obj);
  // The decoder remembers a failure from these chained reads, so one check after the last is
  // enough and a half-filled response is not returned.
  d.Get("is", r.is).Get("su", r.su).Get("pa", r.pa).Get("vd", r.vd).Get("ru", r.ru);
  d.Get("entities", r.entities).Get("facts", r.facts).Get("decisions", r.decisions);
  d.Get("conclusions", r.conclusions).Get("actions_taken", r.actions_taken);
  d.Get("open_questions", r.open_questions);
  if (!d.ok()) return d.status();
  return r;
}

// A word goes through three separate tests and can yield more than one entity. The tests share
// `seen` but store different keys: the lower-case word, its Han characters, the exact word.
// GPU4090 is first stored as gpu4090, so the last test still finds GPU4090 new and adds it again
// as "technical".
std::pair<std::vector<std::string>, std::vector<Entity>> ExtractFacts(std::string_view content) {
  std::vector<std::string> facts;
  if (content.size() > 20) facts.push_back(CutWithEllipsis(content, 200));

  std::vector<Entity> entities;
  std::set<std::string> seen;
  for (const auto& field : SplitFields(content)) {
    std::string w = TrimWordPunct(field);
    if (w.size() < 2) continue;

    if (CodePointCount(w) >= 2 && w[0] >= 'A' && w[0] <= 'Z') {
      // Case is folded only for the lookups; the entity keeps the spelling met first.
      std::string lower = ToLowerUTF8(w);
      if (!seen.count(lower) && !IsStopWord(lower)) {
        seen.insert(lower);
        entities.push_back({w, "entity", {"extracted"}});
      }
    }

    // Han characters are gathered across whatever stands between them, so 用Go写的服务 becomes 用写的服务.
    std::u32string han;
    for (char32_t c : ToCodePoints(w)) {
      if (IsExtractHan(c)) han.push_back(c);
    }
    std::string chinese = FromCodePoints(han);
    // Sizes are in bytes, three for each of these characters: one to six characters pass (3 to 18
    // bytes), seven (21) do not.
    if (chinese.size() >= 2 && chinese.size() <= 20 && !seen.count(chinese)) {
      seen.insert(chinese);
      entities.push_back(
          {chinese, ContainsAny(chinese, kTechWords) ? "fact" : "entity", {"extracted"}});
    }

    bool has_digit = false, has_letter = false, all_digits = true;
    for (char c : w) {
      bool digit = c >= '0' && c <= '9';
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      has_digit |= digit;
      has_letter |= letter;
      all_digits &= digit;
    }
    // Non-ASCII bytes count as neither digit nor letter, so 塔米项目v2 passes by its v and 2, and 2024
    // as all digits; 20-24 would fail both conditions.
    if (((has_digit && has_letter) || all_digits) && !seen.count(w)) {
      seen.insert(w);
      entities.push_back({w, "entity", {"technical"}});
    }
  }
  return {std::move(facts), std::move(entities)};
}

std::vector<std::string> FactsFromResponse(const LLMResponse& r) {
  std::vector<std::string> out;
  std::set<std::string> have;
  // These four lists are copied whole, repeats included; only the model's facts below are checked
  // against what is already there.
  for (const auto* list : {&r.decisions, &r.conclusions, &r.actions_taken, &r.open_questions}) {
    for (const auto& s : *list) {
      out.push_back(s);
      have.insert(s);
    }
  }
  for (const auto& f : r.facts) {
    if (have.insert(f).second) out.push_back(f);
  }
  return out;
}

Result<LLMResponse> Engine::CallLLM5D(const std::string& content) {
  std::string text = CutWithEllipsis(content, 1000);
  auto reply = chat_.Complete(ExtractionPrompt(text));
  if (!reply.ok()) return reply.status();
  auto decoded = DecodeLLMResponse(*reply);
  if (!decoded.ok()) {
    Logf("[distill] LLM JSON parse error: {} | content={}", decoded.message(),
         Quote(CutWithEllipsis(*reply, 200)));
    return decoded.status().Wrap("parse score");
  }
  if (!decoded->entities.empty()) {
    Logf("[distill] LLM entities for content: {} entities", decoded->entities.size());
  }
  if (!decoded->facts.empty()) {
    Logf("[distill] LLM facts for content: {} facts", decoded->facts.size());
  }
  return decoded;
}

DistillResult Engine::DistillOne(const DistillInput& input) {
  if (config_.llm_endpoint.empty()) {
    Logf("[distill] LLMEndpoint empty, fallback for {}", input.episode_id);
    return RawFactResult(input.content);
  }
  auto resp = CallLLM5D(input.content);
  if (!resp.ok()) {
    Logf("[distill] callLLM5D err for {}: {}", input.episode_id, resp.message());
    return RawFactResult(input.content);
  }
  const LLMResponse& r = *resp;
  DistillResult out;
  out.score5d = FiveDScore{r.is, r.su, r.pa, r.vd, r.ru};
  out.overall = OverallScore(out.score5d);
  Logf("[distill] score for {}: overall={:.3f} is={:.2f} su={:.2f} pa={:.2f} vd={:.2f} ru={:.2f}",
       input.episode_id, out.overall, r.is, r.su, r.pa, r.vd, r.ru);
  // Both scores must be low: overall 0.6 with vd 0.8 goes on. A low-scoring reply that names
  // entities also goes on and keeps its overall, which EmitResult may then pass to the low-score
  // check.
  if (out.overall < 0.7 && r.vd < 0.8) {
    Logf("[distill] score below threshold for {}, skip", input.episode_id);
    if (r.entities.empty()) return DistillResult{};
  }

  std::vector<std::string> rule_facts;
  std::vector<Entity> rule_entities;
  bool extracted = false;
  // Runs the rules at most once, and only if the reply lacks entities or facts, since either gap
  // may need them.
  auto extract = [&] {
    if (!extracted) std::tie(rule_facts, rule_entities) = ExtractFacts(input.content);
    extracted = true;
  };

  if (!r.entities.empty()) {
    for (const auto& name : r.entities) out.entities.push_back({name, "entity", {"llm_extracted"}});
  } else {
    extract();
    out.entities = rule_entities;
  }

  bool structured = !r.decisions.empty() || !r.conclusions.empty() || !r.actions_taken.empty() ||
                    !r.open_questions.empty();
  if (structured) {
    Logf("[distill] structured fields: decisions={} conclusions={} actions={} open={}",
         r.decisions.size(), r.conclusions.size(), r.actions_taken.size(),
         r.open_questions.size());
  }
  out.facts = FactsFromResponse(r);
  if (out.facts.empty()) {
    extract();
    out.facts = rule_facts;
  }

  out.index = BuildAAAKIndex(out.facts, out.entities, out.overall);
  if (!out.index.empty()) LogAAAKIndex(out.index);
  return out;
}

void Engine::EmitResult(const DistillInput& input, const DistillResult& result) {
  if (result.facts.empty()) return;
  CompletionHook hook;
  GaugeFn queue_gauge;
  LowScoreCheckFn check;
  {
    // The hooks are copied under the lock and called after it is released, so a hook that blocks
    // does not keep hooks_mu_ held.
    std::lock_guard lock(hooks_mu_);
    hook = hook_;
    queue_gauge = gauge_queue_depth_;
    check = low_score_check_;
  }
  if (hook) hook(result, input);
  if (queue_gauge) queue_gauge(static_cast<double>(QueueLen()));
  // Raw facts have overall 0 and were not scored by the model, so the lower bound keeps them out
  // of the check.
  if (result.overall > 0 && result.overall < 0.7 && check) {
    if (auto status = check(input.episode_id, result.overall)) {
      Logf("[quality] distill low-score flagged: episode={} score={:.2f} status={}",
           input.episode_id, result.overall, *status);
    }
  }
}

}  // namespace tamri::distill
