/*
 * Decides which stored memories have faded enough to be retired, and retires them. ForgetPass::Run
 * lists the candidates, turns each record into a ForgetInput, and asks ShouldForget twice: first
 * without graph data, then with the degree of the best-connected entity found in the text. What
 * fails both times is soft-deleted, and its namespace is invalidated once at the end. The decay
 * rate comes from a Forgetter, which may be retuned from another thread while a pass runs.
 */
#include "governance/forgetter.h"

#include <algorithm>
#include <array>
#include <set>

#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "common/utf8.h"
#include "graph/entity_names.h"

namespace tamri::governance {
namespace {

struct TypeRate {
  std::string_view type;
  double rate;
};
// Loss of retention per idle day. Without recalls or graph support a memory goes after 0.8 / rate
// days: about 53 at 0.015, 4 at 0.2. The "default" row must equal kDefaultDecayRate, or unknown
// types would decay differently from "default".
constexpr std::array<TypeRate, 8> kDecayTable{{{"default", 0.015},
                                               {"longterm", 0.005},
                                               {"shortterm", 0.05},
                                               {"ephemeral", 0.2},
                                               {"hermes", 0.008},
                                               {"researcher", 0.03},
                                               {"executor", 0.04},
                                               {"watcher", 0.025}}};

// Entries must be lower case, because candidates are lower-cased before the lookup.
constexpr std::array<std::string_view, 39> kStopWords{
    "the",  "and",  "for",   "are",   "but",   "not",  "you",   "all",   "can",   "had",
    "her",  "was",  "one",   "our",   "out",   "this", "that",  "with",  "from",  "your",
    "what", "when", "where", "which", "their", "will", "would", "there", "could", "other",
    "into", "just", "has",   "have",  "were",  "they", "been",  "more",  "than"};

// The floor lies below kForgetBelow, so age alone can retire a memory, yet small bonuses outweigh
// any age: two recalls give 0.1 + 0.1 = 0.2, which is not below the limit.
constexpr double kMinRetention = 0.1;
constexpr double kPerRecall = 0.05;
constexpr int64_t kDegreeFloor = 5;
constexpr double kPerEdge = 0.03;
constexpr double kForgetBelow = 0.2;

bool IsStopWord(std::string_view lower) {
  return std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end();
}

// The punctuation trimmed from both ends of a word.
bool IsTrimmed(char32_t cp) {
  static constexpr std::u32string_view kSet = U",.;:!?\"'()[]，。；：！？、（）【】";
  return kSet.find(cp) != std::u32string_view::npos;
}

std::u32string TrimPunct(std::u32string w) {
  size_t b = 0, e = w.size();
  while (b < e && IsTrimmed(w[b])) ++b;
  while (e > b && IsTrimmed(w[e - 1])) --e;
  return w.substr(b, e - b);
}

bool IsASCIILetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsASCIIDigit(char32_t c) { return c >= '0' && c <= '9'; }

// The entity candidates of a text, each once.
std::vector<std::string> EntityCandidates(std::string_view content) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  // `mark` is the key for spotting repeats, `text` is what gets returned. Capitalised words are
  // marked in lower case, so "Kafka" followed by "KAFKA" yields just "Kafka".
  auto take = [&](std::string text, std::string mark) {
    if (taken.insert(std::move(mark)).second) out.push_back(std::move(text));
  };
  for (const auto& field : SplitFields(content)) {
    std::u32string w = TrimPunct(ToCodePoints(field));
    std::string word = FromCodePoints(w);
    // The size is in bytes: a lone ASCII letter is dropped, while a single Han character takes
    // three bytes and passes.
    if (word.size() <= 1) continue;
    // A capitalised word that is no stop word.
    if (w.size() >= 2 && w[0] >= 'A' && w[0] <= 'Z') {
      std::string lower = ToLowerASCII(word);
      if (!IsStopWord(lower)) take(word, lower);
    }
    // Its Han characters, when there are one to six.
    std::u32string han;
    // The characters need not be adjacent: "用Redis存" gives "用存".
    for (char32_t c : w) {
      if (c >= 0x4E00 && c <= 0x9FFF) han.push_back(c);
    }
    if (!han.empty() && han.size() <= 6) {
      std::string h = FromCodePoints(han);
      take(h, h);
    }
    // A word of ASCII letters mixed with digits, or of digits only.
    bool digits = false, other = false;
    for (char32_t c : w) {
      digits = digits || IsASCIIDigit(c);
      other = other || !(IsASCIILetter(c) || IsASCIIDigit(c));
    }
    // "v2" and "2024" qualify; "3.5" does not, since the inner dot counts as `other`.
    if (digits && !other) take(word, word);
  }
  return out;
}

// Turns an unset time into nothing, so that it is not taken for an enormous age.
std::optional<TimePoint> Known(TimePoint t) {
  if (IsZeroTime(t)) return std::nullopt;
  return t;
}

}  // namespace

double AgentTypeDecay(std::string_view agent_type) {
  for (const auto& e : kDecayTable) {
    if (e.type == agent_type) return e.rate;
  }
  return kDefaultDecayRate;
}

bool ShouldForget(double decay_rate, const ForgetInput& in) {
  if (in.tier == "core" || !in.idle_days) return false;
  double retention = std::max(kMinRetention, 1 - *in.idle_days * decay_rate);
  double score = retention + kPerRecall * static_cast<double>(in.recall_count);
  // The guard keeps a degree below 5 from lowering the score. After 60 days at 0.015, degree 8
  // gives 0.1 + 0.09 = 0.19 and the memory goes; degree 9 gives 0.22 and it stays.
  if (in.degree > kDegreeFloor) score += kPerEdge * static_cast<double>(in.degree - kDegreeFloor);
  return score < kForgetBelow;
}

int64_t ExtractTopEntityDegree(std::string_view content, graph::GraphStore* graph) {
  if (content.empty() || graph == nullptr) return 0;
  int64_t top = 0;
  for (const auto& c : EntityCandidates(content)) {
    top = std::max(top, graph->GetEntityDegree(graph::NormalizeEntityID(c)));
  }
  return top;
}

// The rate is looked up from the member, not from the moved-from parameter, so agent_type_ must
// stay declared before decay_rate_.
Forgetter::Forgetter(std::string agent_type)
    : agent_type_(std::move(agent_type)), decay_rate_(AgentTypeDecay(agent_type_)) {}

void Forgetter::SetType(std::string agent_type) {
  // Looked up before the move below empties the parameter, and outside the lock.
  double rate = AgentTypeDecay(agent_type);
  std::unique_lock lock(mu_);
  agent_type_ = std::move(agent_type);
  decay_rate_ = rate;
}

std::pair<std::string, double> Forgetter::Type() const {
  std::shared_lock lock(mu_);
  return {agent_type_, decay_rate_};
}

// The store, graph, forgetter and clock are held by reference or pointer and must outlive the
// pass; the graph may be null.
ForgetPass::ForgetPass(store::LanceDB& store, graph::GraphStore* graph, const Forgetter& forgetter,
                       const Clock& clock, Invalidate invalidate)
    : store_(store),
      graph_(graph),
      forgetter_(forgetter),
      clock_(clock),
      invalidate_(std::move(invalidate)) {}

// Leaves `degree` at 0; Run fills it in when it matters.
ForgetInput ForgetPass::ReadCandidate(const store::ForgetRecord& record, TimePoint now) {
  ForgetInput in;
  auto last = Known(record.last_recalled_at);
  auto created = Known(record.created_at);
  std::optional<TimePoint> active = last;
  if (created && (!active || *created > *active)) active = created;
  if (active) {
    // Fractions of a day count: 36 hours are 1.5 days.
    in.idle_days = std::chrono::duration<double, std::ratio<86400>>(now - *active).count();
  }
  in.recall_count = record.recall_count;
  in.tier = record.tier;
  return in;
}

Result<ForgetReport> ForgetPass::Run() {
  std::lock_guard run(run_mu_);
  auto candidates = store_.GetForgettingRecords();
  if (!candidates.ok()) return candidates.status().Wrap("list failed");
  // Rate and time are read once, so one pass judges its records alike even if SetType is called
  // meanwhile.
  const double rate = forgetter_.rate();
  const TimePoint now = clock_.Now();
  ForgetReport report;
  report.scanned = static_cast<int64_t>(candidates->size());
  std::set<std::string> touched;
  for (const store::ForgetRecord& rec : *candidates) {
    ForgetInput in = ReadCandidate(rec, now);
    // The graph can only save a memory; it is asked about those that would go without it.
    if (!ShouldForget(rate, in)) continue;
    in.degree = ExtractTopEntityDegree(rec.content, graph_);
    if (!ShouldForget(rate, in)) continue;
    // A failed delete is neither counted nor reported, and the pass goes on with the next record.
    if (!store_.SoftDelete(rec.id, kForgetReason).ok()) continue;
    ++report.forgotten;
    touched.insert(rec.ns);
  }
  // Runs after the deletions, once per namespace. run_mu_ is still held here, so the callback must
  // not call Run on this pass.
  if (invalidate_) {
    for (const auto& ns : touched) invalidate_(ns);
  }
  if (report.forgotten > 0) {
    Logf("[forget] {} of {} memories forgotten", report.forgotten, report.scanned);
  }
  return report;
}

}  // namespace tamri::governance
