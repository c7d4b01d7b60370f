/*
 * Asks a chat model what to do with pairs of similar memories and applies its answers to the
 * store. RunNamespace lists the memories, filters pairs by word overlap, picks the target and
 * calls ConsolidateMemory, which builds the prompt and decodes the reply without touching the
 * store. Pairs run one after another because an earlier decision changes later ones, through the
 * deleted flags and the rewritten content kept in memory.
 */
#include "distill/model_consolidation.h"

#include <algorithm>

#include "common/log.h"
#include "common/utf8.h"
#include "distill/rules.h"

namespace tamri::distill {

namespace {

// The text ends right after the target label, so the target's content can be appended directly.
// The JSON keys and action words asked for here must match those that ConsolidateMemory decodes
// and RunNamespace compares.
constexpr const char* kPromptHead =
    "你是一个记忆管理助手。你的任务是判断目标记忆应该被更新、删除还是忽略，基于候选源记忆。\n"
    "\n"
    "决策规则:\n"
    "1. update: "
    "如果目标记忆和候选记忆描述的是同一个事实/事件但不完全一致（候选提供了更多细节、修正或澄清），"
    "更新目标记忆，整合额外信息。\n"
    "2. delete: 如果目标记忆和候选记忆存在直接冲突，且候选记忆更新（时间更近），删除目标记忆。\n"
    "3. ignore: 如果目标记忆和候选记忆不相关，不做任何操作，忽略。\n"
    "\n"
    "附加指导:\n"
    "- 只使用提供的信息，不要编造细节。\n"
    "- 操作始终作用于目标记忆。不要修改或纠正候选记忆的内容。\n"
    "\n"
    "输出必须是 JSON 结构:\n"
    "{\"action\": \"update\" | \"delete\" | \"ignore\", \"new_memory\": \"...\"}\n"
    "\n"
    "示例 1:\n"
    "目标记忆: 用户喜欢喝咖啡\n"
    "候选记忆:\n"
    "- 用户每天早上喝一杯美式咖啡\n"
    "- 用户喝咖啡不加糖\n"
    "输出: {\"action\": \"update\", \"new_memory\": "
    "\"用户喜欢喝咖啡，每天早上喝一杯不加糖的美式咖啡\"}\n"
    "\n"
    "示例 2:\n"
    "目标记忆: 用户住在北京\n"
    "候选记忆:\n"
    "- 用户上个月搬到了上海\n"
    "- 用户在上海找到了新工作\n"
    "输出: {\"action\": \"delete\"}\n"
    "\n"
    "示例 3:\n"
    "目标记忆: 用户喜欢打篮球\n"
    "候选记忆:\n"
    "- 用户喜欢看科幻电影\n"
    "- 用户会弹吉他\n"
    "输出: {\"action\": \"ignore\"}\n"
    "\n"
    "以下是新的目标记忆和候选记忆。请根据规则决定合适的操作（update、delete 或 ignore）。\n"
    "目标记忆: ";

// The parameter is unsigned char because std::tolower is undefined for negative values, which
// UTF-8 bytes can be where char is signed.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string ConsolidationPrompt(const std::string& target_content,
                                const std::vector<MemoryCandidate>& candidates) {
  std::string lines;
  // Newlines go between candidates, not after the last: A and B give "- A\n- B".
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) lines += '\n';
    lines += "- " + candidates[i].content;
  }
  return kPromptHead + target_content + "\n\n候选记忆:\n" + lines;
}

Result<ConsolidateResult> ModelConsolidator::ConsolidateMemory(
    const std::string& target_id, const std::string& target_content,
    const std::vector<MemoryCandidate>& candidates) const {
  // Both checks come before the request. With no endpoint, RunNamespace therefore counts one error
  // per similar pair and changes nothing.
  if (chat_.settings().url.empty()) return Status::Error("LLM endpoint empty");
  if (candidates.empty()) return Status::Error("no candidates");
  auto text = chat_.Complete(ConsolidationPrompt(target_content, candidates));
  if (!text.ok()) return text.status();
  // Parsing with exceptions off yields a discarded value on bad input, so a malformed reply
  // becomes an error status and does not throw.
  Json j = Json::parse(*text, nullptr, false);
  std::string action, new_memory;
  Status decoded;
  if (j.is_discarded() || !j.is_object()) {
    decoded = Status::Error("invalid JSON");
  } else {
    JsonDecoder d(j);
    d.Get("action", action).Get("new_memory", new_memory);
    decoded = d.status();
  }
  if (!decoded.ok()) {
    // Dumping the excerpt as a JSON string escapes its line breaks, which keeps the log entry on
    // one line.
    Logf("[consolidate] LLM JSON parse error: {} | content={}", decoded.message(),
         Json(CutWithEllipsis(*text, 200)).dump());
    return decoded;
  }
  ConsolidateResult r;
  r.action = Lower(TrimSpace(action));
  r.new_memory = new_memory;
  r.target_id = target_id;
  // An "ignore" or an unknown action word is still a successful result, just without a decision.
  r.has_decision = r.action == "update" || r.action == "delete";
  return r;
}

Result<ModelConsolidationCounts> ModelConsolidator::RunNamespace(store::LanceDB& store,
                                                                 const std::string& ns,
                                                                 int64_t limit) const {
  // Asking for 0 gives 50, asking for 500 gives 200.
  if (limit <= 0) limit = kDefaultLimit;
  limit = std::min(limit, kMaxLimit);
  auto listed = store.Search("memories", std::vector<float>(store::kVectorDim, 0.0f), limit, ns);
  if (!listed.ok()) return listed.status();
  std::vector<store::MemoryRecord>& mems = *listed;
  ModelConsolidationCounts n;
  n.total_memories = static_cast<int64_t>(mems.size());
  std::vector<bool> deleted(mems.size(), false);
  // Each pair is visited at most once, so the limit bounds the model calls: 50 memories make at
  // most 1225 pairs, 200 make 19900.
  for (size_t i = 0; i < mems.size(); ++i) {
    for (size_t j = i + 1; j < mems.size(); ++j) {
      // Checked inside the inner loop because memory i may itself be the target deleted by the
      // previous pair.
      if (deleted[i]) break;
      if (deleted[j]) continue;
      if (TextSimilarity(mems[i].content, mems[j].content) < kMinSimilarity) continue;
      // The older memory is the one the decision acts on.
      const bool ages_known = !IsZeroTime(mems[i].created_at) && !IsZeroTime(mems[j].created_at) &&
                              mems[i].created_at != mems[j].created_at;
      // If i dates from 2025 and j from 2026, i is the target. With equal or unknown ages the
      // condition is false and j, the later in the list, is the target.
      const size_t t = ages_known && mems[i].created_at < mems[j].created_at ? i : j;
      const size_t c = t == i ? j : i;
      auto r = ConsolidateMemory(mems[t].id, mems[t].content,
                                 {MemoryCandidate{mems[c].id, mems[c].content}});
      if (!r.ok()) {
        ++n.errors;
        continue;
      }
      ++n.processed;
      if (r->action == "delete" && ages_known) {
        if (Status s = store.SoftDelete(mems[t].id, "consolidate: conflict"); !s.ok()) {
          Logf("[consolidate] delete failed {}: {}", mems[t].id, s.message());
        } else {
          // Set only after the store accepted the delete; after a failed one the memory stays in
          // the comparison.
          deleted[t] = true;
          ++n.deleted;
        }
      } else if (r->action == "update") {
        // An update without text leaves the memory as it is; the pair counts as processed but as
        // neither updated nor ignored.
        if (r->new_memory.empty()) continue;
        if (Status s = store.UpdateMemoryContent(mems[t].id, r->new_memory, "consolidate");
            !s.ok()) {
          Logf("[consolidate] update failed {}: {}", mems[t].id, s.message());
        } else {
          // Later pairs measure similarity on this copy and send it to the model, so it must
          // follow the store.
          mems[t].content = r->new_memory;
          ++n.updated;
        }
      } else {
        // Also takes unknown action words and a "delete" between memories whose age order is not
        // known.
        ++n.ignored;
      }
    }
  }
  return n;
}

}  // namespace tamri::distill
