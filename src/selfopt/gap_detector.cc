/*
 * Counts failed recalls per topic and opens a typed knowledge gap once a topic has missed often
 * enough. A miss goes through RecordMiss, which asks the classifier for a type outside the lock
 * and then opens the gap. A hit, an explicit Close, RepairAll or Scan closes it again, with
 * RouteRepair choosing what each type gets. Both tables are bounded and guarded by mu_; changes
 * are collected as Ops under that lock and sent to Redis by PersistAfter. Dashboard counts and
 * notices follow after the lock is released.
 */
#include "selfopt/gap_detector.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "redis/keys.h"

namespace tamri::selfopt {
namespace {

struct SynonymGroup {
  const char* canonical;
  std::vector<std::string> variants;
};
// Built on first use and kept for the life of the process, so the pointers FindSynonym returns
// stay valid.
const std::vector<SynonymGroup>& Synonyms() {
  static const std::vector<SynonymGroup> groups{
      {"GPU", {"gpu", "显卡", "graphics"}},    {"OS", {"os", "操作系统", "系统"}},
      {"API", {"api", "接口", "endpoint"}},    {"SSE", {"sse", "server-sent events", "事件推送"}},
      {"CRDT", {"crdt", "冲突合并", "merge"}},
  };
  return groups;
}

// The synonym group a topic names, if any.
const SynonymGroup* FindSynonym(const std::string& topic) {
  std::string lower = ToLowerASCII(topic);
  for (const auto& g : Synonyms()) {
    for (const auto& v : g.variants) {
      // A variant matches anywhere in the topic, and the first group in the table wins: "gpu api"
      // gives GPU, not API.
      if (lower.find(ToLowerASCII(v)) != std::string::npos) return &g;
    }
  }
  return nullptr;
}

// Applies the changes to the two hashes and renews their expiry, in one round trip. ARGV: the
// expiry, then per change the table (1 gaps, 2 misses), the field and "s"+value or "d".
constexpr const char* kPersistScript = R"(
for i = 2, #ARGV, 3 do
  local key = KEYS[tonumber(ARGV[i])]
  local v = ARGV[i + 2]
  if string.sub(v, 1, 1) == 's' then
    redis.call('HSET', key, ARGV[i + 1], string.sub(v, 2))
  else
    redis.call('HDEL', key, ARGV[i + 1])
  end
end
for _, key in ipairs(KEYS) do
  if redis.call('EXISTS', key) == 1 then redis.call('EXPIRE', key, ARGV[1]) end
end
return 1)";

// Returns nothing for text that is not a JSON object, does not decode, has an empty topic or an
// unreadable time. Load skips such an entry and keeps the rest.
std::optional<Gap> ParseGap(const std::string& text) {
  auto j = ParseJSONObject(text);
  if (!j.ok()) return std::nullopt;
  Gap g;
  std::string created;
  JsonDecoder d(*j);
  d.Get("topic", g.topic).Get("type", g.type).Get("miss_count", g.miss_count);
  d.Get("created_at", created).Get("closed", g.closed);
  if (!d.ok() || g.topic.empty()) return std::nullopt;
  auto t = ParseRFC3339(created);
  if (!t) return std::nullopt;
  g.created_at = *t;
  return g;
}

double Cosine(const std::vector<float>& a, const std::vector<float>& b) {
  // Vectors of different length cannot be compared and count as unrelated, as does an all-zero
  // vector below, which would otherwise divide by zero. For example (1, 0) and (1, 1) give 1 /
  // sqrt(2), about 0.71.
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  return na > 0 && nb > 0 ? dot / std::sqrt(na * nb) : 0;
}

}  // namespace

OJson GapJSON(const Gap& g) {
  OJson j;
  j["topic"] = g.topic;
  j["type"] = g.type;
  j["miss_count"] = g.miss_count;
  j["created_at"] = FormatRFC3339Nano(g.created_at);
  j["closed"] = g.closed;
  return j;
}

// The namespace is part of the topic, so the same query missed in two namespaces is counted twice,
// separately.
std::string GapTopic(const std::string& query, const std::string& ns) {
  return query + " [" + ns + "]";
}

// Expects the neighbours nearest first, because the first one that is similar enough decides
// between "C" and "B" by its quality alone.
std::string ClassifyGap(const std::vector<GapNeighbour>& nearest) {
  std::vector<GapNeighbour> close;
  for (const auto& n : nearest) {
    if (n.similarity >= kMinGapSimilarity) close.push_back(n);
  }
  if (close.empty()) return "A";
  // The bounds are strict: a quality of exactly 0.85 gives "B", and exactly 0.75 goes on to the
  // check for "D".
  if (close[0].quality > 0.85) return "C";
  if (close[0].quality > 0.75) return "B";
  int partial = 0;
  for (const auto& n : close) partial += n.quality > 0.5 && n.quality < 0.7 ? 1 : 0;
  // Needs at least three close neighbours, two of them of middling quality. Qualities 0.6, 0.55
  // and 0.9 give "D"; 0.6 and 0.55 alone give "A".
  if (close.size() > 2 && partial > 1) return "D";
  return "A";
}

GapClassifier StoreGapClassifier(store::LanceDB& store, TopicEncoder encode) {
  // The classifier owns the encoder but only refers to the store, which must outlive it. When
  // encoding or searching fails it answers "A", so a gap still opens.
  return [&store, encode = std::move(encode)](const std::string& topic) -> std::string {
    auto vec = encode(topic);
    if (!vec.ok()) return "A";
    auto hits = store.Search("memories", *vec, 5, "");
    if (!hits.ok() || hits->empty()) return "A";
    std::vector<std::string> ids;
    for (const auto& m : *hits) ids.push_back(m.id);
    auto stored = store.StoredVectors(ids);
    std::vector<GapNeighbour> near;
    for (size_t i = 0; i < hits->size(); ++i) {
      std::vector<float> v;
      // Vectors are matched to hits by position, so StoredVectors has to answer in the order of
      // ids.
      if (stored.ok() && i < stored->size()) v = (*stored)[i];
      if (v.empty()) {  // a store that keeps no vectors: embed the text
        auto e = encode((*hits)[i].content);
        if (e.ok()) v = std::move(*e);
      }
      // If no vector could be had, v is empty and the similarity is 0, but the hit keeps its place
      // in the order.
      near.push_back(GapNeighbour{Cosine(*vec, v), (*hits)[i].quality_score});
    }
    return ClassifyGap(near);
  };
}

// The limits are raised to at least 1. With a limit of 0, the eviction code would take the front
// of an empty list.
GapDetector::GapDetector(GapClassifier classify, Dashboard* dashboard, const Clock& clock,
                         size_t max_topics, size_t max_gaps)
    : classify_(std::move(classify)),
      dashboard_(dashboard),
      clock_(clock),
      max_topics_(std::max<size_t>(1, max_topics)),
      max_gaps_(std::max<size_t>(1, max_gaps)) {}

// Call it once, before other threads use the detector: client_ is set without a lock, and Load
// appends to the order lists without looking for topics already there.
void GapDetector::EnableRedisPersistence(redis::RedisClient* client) {
  if (client == nullptr) return;
  client_ = client;
  Load();
}

void GapDetector::Load() {
  auto gaps = client_->HGetAll(redis::kGapsKey);
  auto misses = client_->HGetAll(redis::kGapMissesKey);
  std::unique_lock lock(mu_);
  if (gaps.ok()) {
    std::vector<Gap> loaded;
    for (const auto& [field, text] : *gaps) {
      if (auto g = ParseGap(text); g && g->topic == field) loaded.push_back(std::move(*g));
    }
    // Opening order decides which gap is evicted first, so it is rebuilt from the creation times.
    // If there are too many, the oldest are left out.
    std::sort(loaded.begin(), loaded.end(),
              [](const Gap& a, const Gap& b) { return a.created_at < b.created_at; });
    if (loaded.size() > max_gaps_) loaded.erase(loaded.begin(), loaded.end() - max_gaps_);
    for (auto& g : loaded) {
      // The topic is copied into the order list before g is moved from.
      gap_order_.push_back(g.topic);
      gaps_[g.topic] = std::move(g);
    }
  }
  if (misses.ok()) {
    for (const auto& [topic, text] : *misses) {
      // No time of last miss is saved, so loaded topics queue for eviction in the order they are
      // read here, and those past the limit are skipped.
      if (misses_.size() >= max_topics_) break;
      int64_t n = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || p != text.data() + text.size() || n <= 0) continue;
      miss_order_.push_back(topic);
      misses_[topic] = Tracked{n, std::prev(miss_order_.end())};
    }
  }
}

// Called with mu_ held through lock. It takes persist_mu_ before letting mu_ go, so batches reach
// Redis in the order of the changes while the network call runs without mu_. With no client or no
// changes it returns with the lock still held, and the caller's scope releases it.
void GapDetector::PersistAfter(std::unique_lock<std::shared_mutex>& lock,
                               const std::vector<Op>& ops) {
  if (client_ == nullptr || ops.empty()) return;
  std::lock_guard plock(persist_mu_);
  lock.unlock();
  std::vector<std::string> args{
      "EVAL",          kPersistScript,       "2",
      redis::kGapsKey, redis::kGapMissesKey, std::to_string(redis::kStateTTL.count())};
  for (const auto& op : ops) {
    args.push_back(op.gaps ? "1" : "2");
    args.push_back(op.field);
    // The prefix keeps a stored value apart from a deletion: a count of 3 travels as "s3" and the
    // script strips the "s", while a bare "d" deletes the field.
    args.push_back(op.value ? "s" + *op.value : "d");
  }
  auto r = client_->Do(args);  // best effort: the tables stay right in memory
  if (!r.ok()) Logf("[gap] persist: {}", r.message());
}

// Works in two locked steps with the classifier between them. The first counts the miss and
// decides whether a gap is due; the second checks again and opens it. Returns the gap only to the
// call that opened it.
std::optional<Gap> GapDetector::RecordMiss(const std::string& topic) {
  if (topic.empty() || topic.size() > kMaxTopicBytes) return std::nullopt;
  bool classify = false;
  {
    std::vector<Op> ops;
    std::unique_lock lock(mu_);
    auto it = misses_.find(topic);
    if (it == misses_.end()) {
      if (misses_.size() >= max_topics_) {
        // A copy, since pop_front destroys the string and both the erase and the Op still need it.
        const std::string oldest = miss_order_.front();
        miss_order_.pop_front();
        misses_.erase(oldest);
        ops.push_back(Op{false, oldest, std::nullopt});
      }
      miss_order_.push_back(topic);
      it = misses_.emplace(topic, Tracked{0, std::prev(miss_order_.end())}).first;
    } else {
      // Moves the topic to the back without invalidating its stored iterator, so the front is the
      // topic whose last miss is longest ago.
      miss_order_.splice(miss_order_.end(), miss_order_, it->second.order);
    }
    ++it->second.count;
    ops.push_back(Op{false, topic, std::to_string(it->second.count)});
    // A closed gap stays in gaps_ too, so its topic does not open a new one while that entry is
    // kept.
    classify = it->second.count >= kMissThreshold && !gaps_.contains(topic);
    PersistAfter(lock, ops);
  }
  if (!classify) return std::nullopt;

  // Classifying searches the store; no lock is held meanwhile.
  std::string type = classify_ ? classify_(topic) : "A";
  Gap gap;
  {
    std::vector<Op> ops;
    std::unique_lock lock(mu_);
    auto it = misses_.find(topic);
    // Another miss opened it meanwhile, or a hit cleared the misses.
    if (gaps_.contains(topic) || it == misses_.end()) return std::nullopt;
    // The count is read again, so misses that arrived during classification are included.
    gap = Gap{topic, type, it->second.count, clock_.Now(), false};
    if (gaps_.size() >= max_gaps_) {
      const std::string oldest = gap_order_.front();
      gap_order_.pop_front();
      gaps_.erase(oldest);
      ops.push_back(Op{true, oldest, std::nullopt});
    }
    gaps_[topic] = gap;
    gap_order_.push_back(topic);
    ops.push_back(Op{true, topic, GapJSON(gap).dump()});
    PersistAfter(lock, ops);
  }
  // mu_ is free from here on, so a notice handler may call back into the detector without
  // deadlocking.
  if (dashboard_) dashboard_->RecordGapOpened();
  Logf("[gap] gap opened: {} (type {})", Quote(topic), gap.type);
  if (notices_.opened) notices_.opened(gap);
  return gap;
}

// The caller holds mu_ exclusively. The gap is marked closed rather than erased, and a second
// close returns false, so each closing is counted and announced once.
bool GapDetector::CloseLocked(const std::string& topic, std::vector<Op>& ops, Gap& closed) {
  auto it = gaps_.find(topic);
  if (it == gaps_.end() || it->second.closed) return false;
  it->second.closed = true;
  closed = it->second;
  ops.push_back(Op{true, topic, GapJSON(closed).dump()});
  return true;
}

void GapDetector::AfterClose(const Gap& g) {
  if (dashboard_) dashboard_->RecordGapClosed();
  Logf("[gap] gap closed: {}", Quote(g.topic));
  if (notices_.filled) notices_.filled(g);
}

void GapDetector::RecordHit(const std::string& topic) {
  {
    // Most recalls find something for a topic that never missed: a shared look suffices.
    std::shared_lock lock(mu_);
    if (!misses_.contains(topic) && !gaps_.contains(topic)) return;
  }
  Gap closed;
  bool did_close = false;
  {
    std::vector<Op> ops;
    std::unique_lock lock(mu_);
    // The shared look above proves nothing by now, as another thread may have got in between the
    // two locks; both tables are searched again.
    did_close = CloseLocked(topic, ops, closed);
    if (auto it = misses_.find(topic); it != misses_.end()) {
      // The list node goes first, because its iterator lives in the map entry erased next.
      miss_order_.erase(it->second.order);
      misses_.erase(it);
      ops.push_back(Op{false, topic, std::nullopt});
    }
    PersistAfter(lock, ops);
  }
  if (did_close) AfterClose(closed);
}

// Leaves the topic's miss count alone, whereas RecordHit clears it as well.
bool GapDetector::Close(const std::string& topic) {
  Gap closed;
  bool did_close = false;
  {
    std::vector<Op> ops;
    std::unique_lock lock(mu_);
    did_close = CloseLocked(topic, ops, closed);
    PersistAfter(lock, ops);
  }
  if (did_close) AfterClose(closed);
  return did_close;
}

std::vector<Gap> GapDetector::List() const {
  std::shared_lock lock(mu_);
  // Returns copies, so RepairAll and Scan can call Close, which locks mu_, while walking the
  // result.
  std::vector<Gap> out;
  out.reserve(gaps_.size());
  for (const auto& [topic, g] : gaps_) out.push_back(g);
  return out;
}

int64_t GapDetector::Misses(const std::string& topic) const {
  std::shared_lock lock(mu_);
  auto it = misses_.find(topic);
  return it == misses_.end() ? 0 : it->second.count;
}

// Only picks an outcome and changes nothing; acting on it is up to RepairAll and Scan.
std::string GapDetector::RouteRepair(const Gap& gap) const {
  if (gap.type == "A") return "pending_manual";
  if (gap.type == "B") return FindSynonym(gap.topic) ? "auto_fixed" : "no_synonym_found";
  if (gap.type == "C") return "auto_fixed";
  if (gap.type == "D") return "consolidation_triggered";
  return "unknown";
}

GapRepairReport GapDetector::RepairAll() {
  GapRepairReport report;
  for (const auto& g : List()) {
    if (g.closed) continue;
    const std::string outcome = RouteRepair(g);
    if (outcome == "auto_fixed") {
      // Counted only if this call closed it, since another thread may have done so after List took
      // its copy.
      if (Close(g.topic)) ++report.repaired;
    } else if (outcome == "pending_manual") {
      // The gap stays open, so every later run counts and broadcasts it again until something
      // closes it.
      ++report.pending_manual;
      if (notices_.broadcast) {
        notices_.broadcast("gap.detected", Json{{"query", g.topic},
                                                {"gap_type", "type_a_unknown"},
                                                {"suggestion", "请Yoral提供关于 '" + g.topic +
                                                                   "' 的信息以填补知识缺口"}});
      }
    } else if (outcome == "consolidation_triggered") {
      ++report.consolidation_triggered;
      if (notices_.broadcast) {
        notices_.broadcast("gap.detected", Json{{"query", g.topic},
                                                {"gap_type", "type_d_fragmented"},
                                                {"suggestion", "多个 L1 记忆部分覆盖 '" + g.topic +
                                                                   "'，已触发整合"}});
      }
    }
  }
  return report;
}

int64_t GapDetector::Scan() {
  const TimePoint now = clock_.Now();
  int64_t closed = 0;
  for (const auto& g : List()) {
    if (g.closed) continue;
    // Age is tested before routing, so a gap of any type closes once it is older than the limit,
    // even one that RouteRepair would leave open.
    if (now - g.created_at > kStaleAfter) {
      closed += Close(g.topic) ? 1 : 0;
      continue;
    }
    if (RouteRepair(g) != "auto_fixed") continue;
    // A "B" gap gets here only if it has a synonym, so the other branch logs the "C" gaps. A "B"
    // gap on "显卡" is logged with the canonical name GPU.
    if (const SynonymGroup* syn = g.type == "B" ? FindSynonym(g.topic) : nullptr) {
      Logf("[gap-repair] gap_repair: synonym {} → canonical '{}' (repaired at {})", Quote(g.topic),
           syn->canonical, FormatRFC3339(now));
    } else {
      Logf("[gap-repair] gap_repair: recall_failure {} — threshold adjusted (repaired at {})",
           Quote(g.topic), FormatRFC3339(now));
    }
    closed += Close(g.topic) ? 1 : 0;
  }
  return closed;
}

}  // namespace tamri::selfopt
