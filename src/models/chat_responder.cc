#include "models/chat_responder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "common/text.h"
#include "common/utf8.h"
#include "models/text_features.h"

namespace tamri::models {
namespace {

// Markers of the service's prompts.
constexpr std::string_view kDistillMarker = "个人信息提取器";
constexpr std::string_view kConsolidateMarker = "记忆管理助手";
constexpr std::string_view kSkillMarker = "生成一个可执行的 prompt 模板";

constexpr size_t kMaxFacts = 20;
// An episode of one line up to this many characters is kept as one fact.
constexpr size_t kOneFactMaxChars = 240;
// Content terms a clause needs to be a fact of its own.
constexpr double kStandAloneTerms = 4;
constexpr size_t kMaxEntities = 10;

// Words that carry no information on their own (greetings, acknowledgements, pronouns).
constexpr std::array<std::string_view, 40> kFillerWords = {
    "hi",    "hello", "hey",   "thanks", "thank", "thx",  "ok",    "okay",  "yes",  "yeah",
    "yep",   "no",    "nope",  "lol",    "haha",  "hehe", "bye",   "sure",  "cool", "great",
    "nice",  "good",  "morning", "evening", "night", "please", "welcome", "i",  "me",   "my",
    "im",    "oh",    "ah",    "hmm",    "wow",   "just", "so",    "well",  "very", "really"};

constexpr std::array<std::string_view, 16> kFillerCJK = {
    "你好", "您好", "哈哈", "呵呵", "嘿嘿", "谢谢", "好的", "再见", "早上好", "晚安", "晚上好",
    "嗯", "哦", "啊", "好", "是的"};

// CJK characters that rarely start or end a name; entity runs are cut at them.
constexpr std::u32string_view kCJKParticles = U"的了是在和与把被我你他她它们这那有也都就要会能吗呢吧啊很还又从到对给用将及或并而但";

constexpr std::array<std::string_view, 15> kDecisionKeys = {
    "decided", "decide to", "decision", "we will use", "we'll use", "chose ", "chosen",
    "going with", "switch to", "决定", "选择了", "选用", "采用", "改用", "定为"};
constexpr std::array<std::string_view, 14> kConclusionKeys = {
    "concluded", "conclusion", "turns out", "turned out", "root cause", "the cause",
    "therefore", "结论", "原因是", "因此", "所以", "结果是", "证明", "说明了"};
constexpr std::array<std::string_view, 22> kActionKeys = {
    "restarted", "installed", "deployed",   "fixed",    "migrated", "upgraded", "configured",
    "rolled back", "executed", "have run",  "ran the",  "已经",     "已安装",   "已部署",
    "修复了",    "重启了",   "执行了",      "安装了",   "部署了",   "升级了",   "迁移了",
    "回滚了"};
constexpr std::array<std::string_view, 10> kQuestionKeys = {
    "todo", "to be determined", "unclear", "not sure", "open question", "待定", "待确认",
    "不确定", "是否", "未解决"};

constexpr std::array<std::string_view, 13> kNegations = {
    " not ", "n't", "no longer", "never", "anymore", "any more", "stopped", "moved to",
    "不再", "不", "没", "搬到", "改为"};

bool ContainsAny(std::string_view hay, const auto& keys) {
  for (std::string_view k : keys) {
    if (hay.find(k) != std::string_view::npos) return true;
  }
  return false;
}

bool IsFillerWord(std::string_view lower) {
  return std::find(kFillerWords.begin(), kFillerWords.end(), lower) != kFillerWords.end();
}

// Text after the first line that starts with `label` (the label removed), or npos.
size_t FindLabel(std::string_view s, std::string_view label, size_t from = 0) {
  size_t pos = from;
  while (true) {
    pos = s.find(label, pos);
    if (pos == std::string_view::npos) return pos;
    if (pos == 0 || s[pos - 1] == '\n') return pos;
    pos += label.size();
  }
}

// Strips "[time, day] speaker: " and a known speaker prefix from one line of a conversation.
std::string StripSpeaker(std::string_view line) {
  std::string_view s = TrimASCII(line);
  bool stamped = false;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close != std::string_view::npos && close < 80) {
      s = TrimASCII(s.substr(close + 1));
      stamped = true;
    }
  }
  size_t colon = s.find(':');
  size_t wide = s.find("：");
  size_t cut = std::string_view::npos, len = 0;
  if (colon != std::string_view::npos) cut = colon, len = 1;
  if (wide != std::string_view::npos && wide < cut) cut = wide, len = 3;
  if (cut != std::string_view::npos && cut > 0 && cut <= 24) {
    std::string speaker = ToLowerASCII(TrimASCII(s.substr(0, cut)));
    static constexpr std::array<std::string_view, 8> kSpeakers = {
        "user", "assistant", "system", "human", "ai", "用户", "助手", "agent"};
    bool known = std::find(kSpeakers.begin(), kSpeakers.end(), speaker) != kSpeakers.end();
    if (stamped || known) s = TrimASCII(s.substr(cut + len));
  }
  return std::string(s);
}

// Content terms of a sentence: words that are neither stop words nor filler, and CJK
// characters outside filler phrases (counted as half a term each: two characters make a word).
double ContentTerms(const std::string& sentence) {
  std::string s = sentence;
  for (std::string_view f : kFillerCJK) s = ReplaceAll(std::move(s), f, " ");
  double n = 0;
  for (const Term& t : Tokenize(s)) {
    if (t.cjk) {
      n += std::u32string_view(kCJKParticles).find(ToCodePoints(t.text)[0]) ==
                   std::u32string_view::npos
               ? 0.5
               : 0.0;
    } else if (!IsStopWord(t.text) && !IsFillerWord(t.text)) {
      n += 1;
    }
  }
  return n;
}

bool HasASCIIDigit(std::string_view w) {
  return std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool HasASCIILetter(std::string_view w) {
  return std::any_of(w.begin(), w.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}
bool IsASCIIUpper(char c) { return c >= 'A' && c <= 'Z'; }

// A technical token: letters with digits (GPU4090, v1.2), a dotted or slashed name
// (redis.conf, /var/lib, 127.0.0.1:8000), snake_case, an acronym or camelCase.
bool IsTechnical(std::string_view w) {
  if (w.size() < 2) return false;
  if (HasASCIIDigit(w) && HasASCIILetter(w)) return true;
  if (w.find('/') != std::string_view::npos && w.size() > 2) return true;
  bool inner_mark = false;
  for (size_t i = 1; i + 1 < w.size(); ++i) {
    if ((w[i] == '.' || w[i] == '_' || w[i] == ':') && std::isalnum(static_cast<unsigned char>(w[i - 1])) &&
        std::isalnum(static_cast<unsigned char>(w[i + 1]))) {
      inner_mark = true;
    }
  }
  if (inner_mark && HasASCIILetter(w)) return true;
  size_t upper = std::count_if(w.begin(), w.end(), IsASCIIUpper);
  bool all_ascii_alpha = std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  if (all_ascii_alpha && upper == w.size()) return true;                      // GPU, API
  if (all_ascii_alpha && upper >= 1 && !IsASCIIUpper(w[0])) return true;      // camelCase
  if (all_ascii_alpha && upper >= 2 && IsASCIIUpper(w[0])) return true;       // PostgreSQL
  return false;
}

// CJK runs of a word cut at particles; pieces of 2 to 6 characters.
void CJKPieces(std::string_view word, std::vector<std::string>& out) {
  std::u32string cur;
  auto flush = [&] {
    if (cur.size() >= 2 && cur.size() <= 6) out.push_back(FromCodePoints(cur));
    cur.clear();
  };
  for (char32_t c : ToCodePoints(word)) {
    if (IsHan(c) && kCJKParticles.find(c) == std::u32string_view::npos) {
      cur.push_back(c);
    } else {
      flush();
    }
  }
  flush();
}

// Entities of a list of sentences, in order of appearance, without duplicates (compared in
// lower case). A capitalised first word of a sentence counts only when it also appears
// capitalised elsewhere or is technical, so "Restart the node" does not name "Restart".
std::vector<std::string> ExtractEntities(const std::vector<std::string>& sentences, size_t max) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::set<std::string> capitalised_inside;
  for (const auto& s : sentences) {
    std::vector<std::string> ws = Words(s);
    for (size_t i = 1; i < ws.size(); ++i) {
      if (IsASCIIUpper(ws[i][0])) capitalised_inside.insert(ws[i]);
    }
  }
  auto add = [&](const std::string& e) {
    std::string key = ToLowerUTF8(e);
    if (out.size() >= max || !seen.insert(key).second) return;
    out.push_back(e);
  };
  for (const auto& s : sentences) {
    std::vector<std::string> ws = Words(s);
    for (size_t i = 0; i < ws.size(); ++i) {
      const std::string& w = ws[i];
      if (IsTechnical(w)) {
        add(w);
        continue;
      }
      std::string lower = ToLowerUTF8(w);
      if (CodePointCount(w) >= 2 && IsASCIIUpper(w[0]) && !IsStopWord(lower) &&
          !IsFillerWord(lower) && (i > 0 || capitalised_inside.count(w))) {
        add(w);
        continue;
      }
      std::vector<std::string> pieces;
      CJKPieces(w, pieces);
      for (const auto& p : pieces) add(p);
    }
  }
  return out;
}

double Round2(double v) { return std::round(v * 100.0) / 100.0; }

std::set<std::string> KeySet(std::string_view text) {
  std::set<std::string> out;
  for (auto& k : LexicalKeys(text)) {
    if (!IsStopWord(k) && !IsFillerWord(k)) out.insert(std::move(k));
  }
  return out;
}

size_t Common(const std::set<std::string>& a, const std::set<std::string>& b) {
  size_t n = 0;
  for (const auto& k : a) n += b.count(k);
  return n;
}

bool Negated(std::string_view text) {
  std::string padded = " ";  // (built in steps: "lit" + string&& trips a false -Wrestrict)
  padded += ToLowerUTF8(text);
  padded += ' ';
  return ContainsAny(padded, kNegations);
}

bool MostlyCJK(std::string_view text) {
  size_t cjk = 0, latin = 0;
  for (char32_t c : ToCodePoints(text)) {
    if (IsCJK(c)) ++cjk;
    else if (c < 0x80 && std::isalpha(static_cast<int>(c))) ++latin;
  }
  return cjk * 2 > latin;
}

// Ends `s` with a sentence terminator suitable for its script.
std::string Terminated(std::string s) {
  std::string_view t = TrimASCII(s);
  s = std::string(t);
  if (s.empty()) return s;
  static constexpr std::array<std::string_view, 7> kEnds = {".", "!", "?", "。", "！", "？", ";"};
  for (std::string_view e : kEnds) {
    if (EndsWith(s, e)) return s;
  }
  return s + (MostlyCJK(s) ? "。" : ".");
}

}  // namespace

PromptKind ClassifyPrompt(std::string_view prompt) {
  if (prompt.find(kDistillMarker) != std::string_view::npos) return PromptKind::kDistill;
  if (prompt.find(kConsolidateMarker) != std::string_view::npos) return PromptKind::kConsolidate;
  if (prompt.find(kSkillMarker) != std::string_view::npos) return PromptKind::kSkill;
  return PromptKind::kOther;
}

// The statements of an episode that may become facts. One line of modest length is one
// statement: its clauses lean on the subject named at its start ("Postgres runs on db-1; failover
// is manual"), and a query about one clause should find the whole. Longer text is split into
// sentences, and a clause ended by ";" is split from what follows only when both stand alone.
std::vector<std::string> FactCandidates(std::string_view content) {
  std::vector<std::string> lines;
  for (const std::string& line : Split(content, "\n")) {
    std::string s = TrimSpace(StripSpeaker(line));
    if (!s.empty()) lines.push_back(std::move(s));
  }
  if (lines.size() == 1 && CodePointCount(lines[0]) <= kOneFactMaxChars) return lines;
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    bool after_clause = false;  // the previous piece of this line ended with ";"
    for (std::string& s : SplitSentences(line)) {
      if (after_clause && std::min(ContentTerms(out.back()), ContentTerms(s)) < kStandAloneTerms) {
        out.back() += (EndsWith(out.back(), ";") ? " " : "") + s;
      } else {
        out.push_back(std::move(s));
      }
      after_clause = EndsWith(out.back(), ";") || EndsWith(out.back(), "；");
    }
  }
  return out;
}

std::string DistillContent(std::string_view prompt) {
  for (std::string_view label : {std::string_view("内容:"), std::string_view("内容：")}) {
    size_t pos = FindLabel(prompt, label);
    if (pos != std::string_view::npos) {
      return std::string(TrimASCII(prompt.substr(pos + label.size())));
    }
  }
  return std::string(TrimASCII(prompt));
}

bool ParseConsolidatePrompt(std::string_view prompt, std::string& target,
                            std::vector<std::string>& candidates) {
  // The worked examples come first; the real pair follows the closing instruction, so take
  // the last target label.
  constexpr std::string_view kTarget = "目标记忆:";
  constexpr std::string_view kCandidates = "候选记忆:";
  size_t t = std::string_view::npos;
  for (size_t p = FindLabel(prompt, kTarget); p != std::string_view::npos;
       p = FindLabel(prompt, kTarget, p + kTarget.size())) {
    t = p;
  }
  if (t == std::string_view::npos) return false;
  size_t c = FindLabel(prompt, kCandidates, t);
  if (c == std::string_view::npos) return false;
  target = TrimSpace(prompt.substr(t + kTarget.size(), c - t - kTarget.size()));
  candidates.clear();
  for (const std::string& line : Split(prompt.substr(c + kCandidates.size()), "\n")) {
    std::string_view l = TrimASCII(line);
    if (StartsWith(l, "- ")) l = TrimASCII(l.substr(2));
    if (!l.empty()) candidates.emplace_back(l);
  }
  return !target.empty();
}

std::string SkillExcerpt(std::string_view prompt) {
  constexpr std::string_view kStart = "记忆内容：";
  constexpr std::string_view kEnd = "输出格式（JSON，无其他内容）：";
  size_t s = FindLabel(prompt, kStart);
  if (s == std::string_view::npos) return std::string(TrimASCII(prompt));
  s += kStart.size();
  size_t e = prompt.rfind(kEnd);
  if (e == std::string_view::npos || e < s) e = prompt.size();
  return TrimSpace(prompt.substr(s, e - s));
}

Json ChatResponder::Distill(std::string_view content) const {
  std::vector<std::string> facts;
  double terms = 0;
  std::set<std::string> seen;
  for (std::string& s : FactCandidates(content)) {
    double n = ContentTerms(s);
    if (n < 2 || facts.size() >= kMaxFacts || !seen.insert(s).second) continue;
    terms += n;
    facts.push_back(std::move(s));
  }
  Json out = Json::object();
  Json decisions = Json::array(), conclusions = Json::array(), actions = Json::array(),
       questions = Json::array();
  for (const auto& f : facts) {
    std::string lower = ToLowerUTF8(f);
    if (ContainsAny(lower, kDecisionKeys)) {
      decisions.push_back(f);
    } else if (ContainsAny(lower, kConclusionKeys)) {
      conclusions.push_back(f);
    } else if (ContainsAny(lower, kActionKeys)) {
      actions.push_back(f);
    } else if (EndsWith(f, "?") || EndsWith(f, "？") || ContainsAny(lower, kQuestionKeys)) {
      questions.push_back(f);
    }
  }
  std::vector<std::string> entities = ExtractEntities(facts, kMaxEntities);
  size_t numbers = 0;
  for (const auto& f : facts) {
    for (const Term& t : Tokenize(f)) numbers += t.numeric ? 1 : 0;
  }

  // Scores: filler (no fact) scores low everywhere and is dropped by the service; any fact
  // (two or more content words) scores above the service's threshold (overall 0.7), higher
  // with more content and a higher density of names and numbers.
  double is = 0.1, su = 0.1, pa = 0.1, vd = 0.1, ru = 0.1;
  if (!facts.empty()) {
    double length = std::min(1.0, terms / 8.0);
    double density =
        std::min(1.0, 3.0 * static_cast<double>(entities.size() + numbers) / std::max(1.0, terms));
    double spread = std::min(1.0, static_cast<double>(facts.size()) / 3.0);
    is = 0.65 + 0.3 * length + 0.05 * density;
    su = 0.7 + 0.2 * length;
    pa = 0.65 + 0.3 * spread;
    vd = 0.7 + 0.25 * length + 0.05 * density;
    ru = 0.65 + 0.25 * length + 0.1 * density;
  }
  out["facts"] = facts;
  out["entities"] = entities;
  out["decisions"] = decisions;
  out["conclusions"] = conclusions;
  out["actions_taken"] = actions;
  out["open_questions"] = questions;
  out["is"] = Round2(is);
  out["su"] = Round2(su);
  out["pa"] = Round2(pa);
  out["vd"] = Round2(vd);
  out["ru"] = Round2(ru);
  return out;
}

Json ChatResponder::Consolidate(std::string_view target,
                                const std::vector<std::string>& candidates) const {
  Json out = Json::object();
  std::set<std::string> tkeys = KeySet(target);
  // The candidate that shares the most with the target decides.
  const std::string* best = nullptr;
  double best_overlap = 0;
  for (const auto& c : candidates) {
    std::set<std::string> ckeys = KeySet(c);
    size_t smaller = std::min(tkeys.size(), ckeys.size());
    if (smaller == 0) continue;
    double overlap = static_cast<double>(Common(tkeys, ckeys)) / static_cast<double>(smaller);
    if (overlap > best_overlap) {
      best_overlap = overlap;
      best = &c;
    }
  }
  if (best == nullptr || best_overlap < 0.3) {
    out["action"] = "ignore";
    out["new_memory"] = "";
    return out;
  }
  std::set<std::string> ckeys = KeySet(*best);
  if (Negated(target) != Negated(*best)) {
    out["action"] = "delete";
    out["new_memory"] = "";
    return out;
  }
  bool candidate_adds = Common(ckeys, tkeys) < ckeys.size();
  if (!candidate_adds) {
    out["action"] = "ignore";
    out["new_memory"] = "";
    return out;
  }
  std::string merged;
  if (Common(tkeys, ckeys) == tkeys.size()) {
    merged = TrimSpace(*best);  // the candidate says everything the target says, and more
  } else {
    merged = Terminated(TrimSpace(target));
    for (const std::string& s : SplitSentences(*best)) {
      std::set<std::string> skeys = KeySet(s);
      if (Common(skeys, tkeys) < skeys.size()) {
        merged += MostlyCJK(merged) ? "" : " ";
        merged += Terminated(s);
      }
    }
  }
  out["action"] = "update";
  out["new_memory"] = merged;
  return out;
}

namespace {

bool IsDateWord(std::string_view lower) {
  static constexpr std::array<std::string_view, 22> kDates = {
      "monday",  "tuesday", "wednesday", "thursday", "friday",  "saturday", "sunday", "today",
      "tomorrow", "yesterday", "tonight", "january", "february", "march",  "april", "june",
      "july",    "august",  "september", "october", "november", "december"};
  if (std::find(kDates.begin(), kDates.end(), lower) != kDates.end()) return true;
  // 2024-05-01, 2024/05/01
  return lower.size() >= 8 && lower.size() <= 10 && HasASCIIDigit(lower) &&
         std::all_of(lower.begin(), lower.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '/'; }) &&
         std::count_if(lower.begin(), lower.end(), [](char c) { return c == '-' || c == '/'; }) == 2;
}

// The placeholder kind of a word, or "" when the word stays literal.
std::string_view ParamKind(std::string_view w) {
  std::string lower = ToLowerASCII(w);
  if (StartsWith(lower, "http://") || StartsWith(lower, "https://")) return "url";
  if ((StartsWith(w, "/") || StartsWith(w, "~/") || StartsWith(w, "./")) && w.size() > 1) return "path";
  if (IsDateWord(lower)) return "date";
  bool digits_dots = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == ':';
  });
  if (digits_dots && std::count(w.begin(), w.end(), '.') == 3) return "host";
  std::string_view v = lower;
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
      std::count(v.begin(), v.end(), '.') >= 1 && v.front() != '.' && v.back() != '.') {
    return "version";
  }
  if (digits_dots && HasASCIIDigit(w)) return "number";
  return "";
}

}  // namespace

Json ChatResponder::Skill(std::string_view excerpt) const {
  // Template: the excerpt with its variable parts (paths, URLs, dates, addresses, versions,
  // numbers) turned into {param} placeholders, followed by the linked-memory context.
  std::map<std::string, int> used;
  std::string body;
  for (const std::string& field : SplitFields(excerpt)) {
    std::string core = TrimPunct(field);
    std::string_view kind = core.empty() ? "" : ParamKind(core);
    if (!body.empty()) body += ' ';
    if (kind.empty()) {
      body += field;
      continue;
    }
    int n = ++used[std::string(kind)];
    std::string ph = "{";
    ph += kind;
    if (n > 1) ph += std::to_string(n);
    ph += '}';
    body += ReplaceAll(field, core, ph);
  }
  bool cjk = MostlyCJK(excerpt);
  std::string tmpl;
  if (cjk) {
    tmpl = "任务：" + body + "\n\n相关记忆：\n{context}\n\n请根据以上任务和相关记忆逐步执行，"
           "使用记忆中的具体信息，完成后报告结果以及未能完成的部分。";
  } else {
    tmpl = "Task: " + body + "\n\nRelevant memories:\n{context}\n\nCarry out the task step by "
           "step, using the details from the relevant memories. Report what was done and "
           "anything that could not be completed.";
  }

  std::vector<std::string> sentences = SplitSentences(excerpt);
  std::vector<std::string> entities = ExtractEntities(sentences, 5);

  // Name: up to three content words of the excerpt, lower case, joined by "-".
  std::vector<std::string> parts;
  for (const std::string& w : Words(excerpt)) {
    if (parts.size() >= 3) break;
    std::string lower = ToLowerUTF8(w);
    if (w.size() <= 1 || IsStopWord(lower) || IsFillerWord(lower) || !ParamKind(w).empty()) continue;
    bool cjk_word = MostlyCJK(w);
    if (cjk_word) {
      std::vector<std::string> pieces;
      CJKPieces(w, pieces);
      if (pieces.empty()) continue;
      lower = pieces[0];
    }
    parts.push_back(lower);
  }
  std::string name = parts.empty() ? "skill" : Join(parts, "-");

  Json out = Json::object();
  out["prompt_template"] = tmpl;
  out["entities"] = entities;
  out["skill_name"] = name;
  return out;
}

std::string ChatResponder::Summarize(std::string_view text) const {
  std::vector<std::string> sentences = SplitSentences(text);
  std::string out;
  for (size_t i = 0; i < sentences.size() && i < 2; ++i) {
    if (!out.empty()) out += ' ';
    out += sentences[i];
  }
  if (CodePointCount(out) > 400) out = TruncateCodePoints(out, 400) + "...";
  return out;
}

std::string ChatResponder::Respond(const std::vector<std::string>& user_messages) const {
  if (user_messages.empty()) return "";
  const std::string& prompt = user_messages.back();
  switch (ClassifyPrompt(prompt)) {
    case PromptKind::kDistill:
      return EncodeJSON(Distill(DistillContent(prompt)));
    case PromptKind::kConsolidate: {
      std::string target;
      std::vector<std::string> candidates;
      if (!ParseConsolidatePrompt(prompt, target, candidates)) {
        return EncodeJSON(Json{{"action", "ignore"}, {"new_memory", ""}});
      }
      return EncodeJSON(Consolidate(target, candidates));
    }
    case PromptKind::kSkill:
      return EncodeJSON(Skill(SkillExcerpt(prompt)));
    case PromptKind::kOther:
      break;
  }
  return Summarize(prompt);
}

}  // namespace tamri::models
