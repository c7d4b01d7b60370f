#include "sidecar/ann_index.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <queue>

namespace tamri::sidecar {

namespace {

size_t PaddedLength(size_t dim) { return (dim + kDigitStep - 1) / kDigitStep * kDigitStep; }

// The unit vector of `v` in double precision, or empty when `v` is all zero or not finite.
std::vector<double> Unit(std::span<const float> v) {
  double n = 0;
  for (float x : v) n += static_cast<double>(x) * x;
  if (!(n > 0) || !std::isfinite(n)) return {};
  const double inv = 1.0 / std::sqrt(n);
  std::vector<double> u(v.size());
  for (size_t i = 0; i < v.size(); ++i) u[i] = v[i] * inv;
  return u;
}

int Digit(double x, double scale) {
  return static_cast<int>(std::clamp(std::nearbyint(x / scale), -7.0, 7.0));
}

// The nodes a search has reached: an open-addressing set sized to what one search visits
// (a few thousand nodes), so that searches need no per-node state of their own.
class Visited {
 public:
  Visited() : slots_(size_t{1} << 12, kEmpty) {}
  // False when `n` was there already.
  bool Insert(uint32_t n) {
    if (2 * (count_ + 1) > slots_.size()) Rehash();
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash(n) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == n) return false;
      if (slots_[i] == kEmpty) {
        slots_[i] = n;
        ++count_;
        return true;
      }
    }
  }

 private:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  static size_t Hash(uint32_t n) { return (n * uint64_t{0x9e3779b97f4a7c15}) >> 32; }
  void Rehash() {
    std::vector<uint32_t> old(slots_.size() * 2, kEmpty);
    old.swap(slots_);
    count_ = 0;
    for (uint32_t n : old) {
      if (n != kEmpty) Insert(n);
    }
  }
  std::vector<uint32_t> slots_;
  size_t count_ = 0;
};

}  // namespace

size_t PointBytes(size_t dim) { return PaddedLength(dim) / 2; }

QueryCodes EncodeQuery(std::span<const float> v) {
  QueryCodes q;
  const std::vector<double> u = Unit(v);
  if (u.empty()) return q;
  double top = 0;
  for (double x : u) top = std::max(top, std::fabs(x));
  const double scale = top / 127.0;
  q.codes.assign(PaddedLength(v.size()), 0);
  for (size_t i = 0; i < u.size(); ++i) {
    q.codes[i] = static_cast<int8_t>(std::lround(u[i] / scale));
    q.sum += q.codes[i];
  }
  q.scale = static_cast<float>(scale);
  return q;
}

float EncodePoint(std::span<const float> v, uint8_t* digits) {
  const size_t bytes = PointBytes(v.size());
  std::memset(digits, 0x88, bytes);  // every digit 8: the value 0
  const std::vector<double> u = Unit(v);
  if (u.empty()) return 0;
  double top = 0;
  for (double x : u) top = std::max(top, std::fabs(x));
  // Scales from the one that fits the largest component down to 0.4 of it, where the largest
  // are clipped so that the many small ones are kept: the one with the least squared error
  // wins, then refitted to its digits (the least-squares scale for those digits).
  double best_scale = top / 7.0, best_error = std::numeric_limits<double>::infinity();
  for (int f = 20; f >= 8; --f) {
    const double scale = top / 7.0 * f / 20.0;
    double error = 0;
    for (double x : u) {
      const double d = x - scale * Digit(x, scale);
      error += d * d;
    }
    if (error < best_error) {
      best_error = error;
      best_scale = scale;
    }
  }
  double xd = 0, dd = 0;
  for (size_t i = 0; i < u.size(); ++i) {
    const int d = Digit(u[i], best_scale);
    xd += u[i] * d;
    dd += static_cast<double>(d) * d;
    uint8_t& byte = digits[i / kDigitStep * 32 + i % 32];
    const int shift = i % kDigitStep < 32 ? 0 : 4;
    byte = static_cast<uint8_t>((byte & ~(0x0F << shift)) | ((d + 8) << shift));
  }
  // dd > 0: the largest component is at least 7 of the chosen scale.
  return static_cast<float>(dd > 0 ? xd / dd : best_scale);
}

QueryCodes ExpandPoint(const uint8_t* digits, float scale, size_t dim) {
  QueryCodes q;
  q.scale = scale;
  q.codes.resize(PaddedLength(dim));
  for (size_t b = 0; b < PointBytes(dim); ++b) {
    const size_t i = b / 32 * kDigitStep + b % 32;
    q.codes[i] = static_cast<int8_t>((digits[b] & 0x0F) - 8);
    q.codes[i + 32] = static_cast<int8_t>((digits[b] >> 4) - 8);
    q.sum += q.codes[i] + q.codes[i + 32];
  }
  return q;
}

int32_t DotDigits(const int8_t* codes, const uint8_t* digits, size_t bytes) {
  int32_t dot = 0;
  for (size_t b = 0; b < bytes; ++b) {
    const size_t i = b / 32 * kDigitStep + b % 32;
    dot += int32_t{codes[i]} * (digits[b] & 0x0F) + int32_t{codes[i + 32]} * (digits[b] >> 4);
  }
  return dot;
}

// One step (32 bytes, 64 digits) at a time: the low and high digits are split out and
// multiplied with their codes into 16-bit pair sums (at most 2 × 15 × 127 each, twice), then
// widened into 32-bit sums.
__attribute__((target("avx2"))) int32_t DotDigitsAvx2(const int8_t* codes, const uint8_t* digits,
                                                      size_t bytes) {
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc = _mm256_setzero_si256();
  for (size_t b = 0; b < bytes; b += 32) {
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(digits + b));
    const __m256i lo = _mm256_and_si256(d, low);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(d, 4), low);
    const int8_t* c = codes + 2 * b;
    const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
    const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32));
    const __m256i pairs =
        _mm256_add_epi16(_mm256_maddubs_epi16(lo, c0), _mm256_maddubs_epi16(hi, c1));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, ones));
  }
  const __m128i sum4 = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  const __m128i sum2 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m128i sum1 = _mm_add_epi32(sum2, _mm_shuffle_epi32(sum2, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum1);
}

template <typename T>
void AnnIndex::Rows<T>::Grow(size_t n) {
  while ((chunks_.size() << kShift) < n) {
    chunks_.push_back(std::make_unique_for_overwrite<T[]>(width_ << kShift));
  }
}

void AnnIndex::Names::Add(std::string_view id) {
  if (id.size() > text_left_ || text_next_ == nullptr) {
    // An id longer than a quarter chunk gets a block of its own, so little is left unused.
    const size_t bytes = id.size() > kTextChunk / 4 ? id.size() : kTextChunk;
    text_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    text_bytes_ += bytes;
    text_next_ = text_.back().get();
    text_left_ = bytes;
  }
  std::memcpy(text_next_, id.data(), id.size());
  names_.push_back(Name{text_next_, static_cast<uint32_t>(id.size()), true});
  text_next_ += id.size();
  text_left_ -= id.size();
  ++live_;
  if (2 * (live_ + gone_) > slots_.size()) {
    Rehash(std::max<size_t>(1024, std::bit_ceil(2 * live_ + 1)));
  } else {
    Place(static_cast<Node>(names_.size() - 1));
  }
}

void AnnIndex::Names::Place(Node n) {
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(Of(n)) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == kEmpty || slots_[i] == kGone) {
      if (slots_[i] == kGone) --gone_;
      slots_[i] = n;
      return;
    }
  }
}

void AnnIndex::Names::Rehash(size_t slots) {
  slots_.assign(slots, kEmpty);
  gone_ = 0;
  for (Node n = 0; n < names_.size(); ++n) {
    if (names_[n].live) Place(n);
  }
}

AnnIndex::Node AnnIndex::Names::Find(std::string_view id) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(id) & mask;; i = (i + 1) & mask) {
    const Node n = slots_[i];
    if (n == kEmpty) return kNone;
    if (n != kGone && Of(n) == id) return n;
  }
}

void AnnIndex::Names::Drop(Node n) {
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(Of(n)) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == n) {
      slots_[i] = kGone;
      break;
    }
  }
  names_[n].live = false;
  --live_;
  ++gone_;
}

size_t AnnIndex::Names::Bytes() const {
  return names_.capacity() * sizeof(Name) + text_bytes_ + slots_.capacity() * sizeof(Node);
}

AnnIndex::AnnIndex(size_t dim, size_t m, size_t ef_construction, size_t ef)
    : dim_(dim),
      m_(std::max<size_t>(m, 2)),
      ef_construction_(std::max(ef_construction, m_)),
      ef_(ef),
      point_bytes_(PointBytes(dim)),
      level_mult_(1.0 / std::log(static_cast<double>(m_))),
      dot_(__builtin_cpu_supports("avx2") ? DotDigitsAvx2 : DotDigits),
      digits_(point_bytes_),
      links0_(2 * m_ + 1) {}

AnnIndex::~AnnIndex() = default;

float AnnIndex::Distance(const QueryCodes& q, Node n) const {
  const int32_t dot = dot_(q.codes.data(), digits_[n], point_bytes_) - 8 * q.sum;
  return 1.0f - q.scale * scales_[n] * static_cast<float>(dot);
}

const AnnIndex::Node* AnnIndex::Links(Node n, int level) const {
  if (level == 0) return links0_[n];
  return upper_.find(n)->second.data() + static_cast<size_t>(level - 1) * (m_ + 1);
}

AnnIndex::Node AnnIndex::Descend(const QueryCodes& q, int to_level) const {
  Node cur = entry_;
  float d = Distance(q, cur);
  for (int level = top_level_; level > to_level; --level) {
    for (bool moved = true; moved;) {
      moved = false;
      const Node* links = Links(cur, level);
      for (Node i = 1; i <= links[0]; ++i) {
        const float nd = Distance(q, links[i]);
        if (nd < d) {
          d = nd;
          cur = links[i];
          moved = true;
        }
      }
    }
  }
  return cur;
}

std::vector<AnnIndex::Candidate> AnnIndex::SearchLayer(const QueryCodes& q, Node entry, size_t ef,
                                                       int level, bool live_only) const {
  auto nearer = [](const Candidate& a, const Candidate& b) { return a.dist > b.dist; };
  auto farther = [](const Candidate& a, const Candidate& b) { return a.dist < b.dist; };
  // frontier: nodes still to expand, nearest on top; best: the ef nearest so far, farthest on top.
  std::priority_queue<Candidate, std::vector<Candidate>, decltype(nearer)> frontier(nearer);
  std::priority_queue<Candidate, std::vector<Candidate>, decltype(farther)> best(farther);
  Visited visited;
  visited.Insert(entry);
  const float d0 = Distance(q, entry);
  frontier.push({d0, entry});
  if (!live_only || names_.Live(entry)) best.push({d0, entry});
  while (!frontier.empty()) {
    const Candidate c = frontier.top();
    if (best.size() >= ef && c.dist > best.top().dist) break;
    frontier.pop();
    const Node* links = Links(c.node, level);
    for (Node i = 1; i <= links[0]; ++i) {
      if (i < links[0]) __builtin_prefetch(digits_[links[i + 1]]);
      const Node nb = links[i];
      if (!visited.Insert(nb)) continue;
      const float d = Distance(q, nb);
      if (best.size() < ef || d < best.top().dist) {
        frontier.push({d, nb});
        if (!live_only || names_.Live(nb)) {
          best.push({d, nb});
          if (best.size() > ef) best.pop();
        }
      }
    }
  }
  std::vector<Candidate> out(best.size());
  for (size_t i = out.size(); i-- > 0; best.pop()) out[i] = best.top();
  return out;
}

void AnnIndex::SelectNeighbours(std::vector<Candidate>& found, size_t m) const {
  if (found.size() <= m) return;
  std::vector<Candidate> kept;
  kept.reserve(m);
  for (const Candidate& c : found) {
    if (kept.size() == m) break;
    bool spread = true;
    if (!kept.empty()) {
      const QueryCodes cq = ExpandPoint(digits_[c.node], scales_[c.node], dim_);
      for (const Candidate& k : kept) {
        if (Distance(cq, k.node) < c.dist) {
          spread = false;
          break;
        }
      }
    }
    if (spread) kept.push_back(c);
  }
  found = std::move(kept);
}

void AnnIndex::Connect(Node from, Node to, float dist, int level) {
  Node* links = Links(from, level);
  const size_t max = MaxLinks(level);
  if (links[0] < max) {
    links[++links[0]] = to;
    return;
  }
  const QueryCodes fq = ExpandPoint(digits_[from], scales_[from], dim_);
  std::vector<Candidate> all{{dist, to}};
  for (Node i = 1; i <= links[0]; ++i) all.push_back({Distance(fq, links[i]), links[i]});
  std::sort(all.begin(), all.end(),
            [](const Candidate& a, const Candidate& b) { return a.dist < b.dist; });
  SelectNeighbours(all, max);
  links[0] = static_cast<Node>(all.size());
  for (size_t i = 0; i < all.size(); ++i) links[i + 1] = all[i].node;
}

void AnnIndex::InsertLocked(const std::string& id, const QueryCodes& q,
                            const std::vector<uint8_t>& digits, float scale) {
  const Node node = static_cast<Node>(names_.nodes());
  digits_.Grow(node + 1);
  links0_.Grow(node + 1);
  std::memcpy(digits_[node], digits.data(), point_bytes_);
  scales_.push_back(scale);
  links0_[node][0] = 0;
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  const int level = std::min(static_cast<int>(-std::log(std::max(u, 1e-300)) * level_mult_), 30);
  if (level > 0) upper_[node].assign(static_cast<size_t>(level) * (m_ + 1), 0);
  names_.Add(id);
  if (top_level_ < 0) {
    entry_ = node;
    top_level_ = level;
    return;
  }
  Node cur = Descend(q, level);
  for (int l = std::min(level, top_level_); l >= 0; --l) {
    std::vector<Candidate> found = SearchLayer(q, cur, ef_construction_, l, /*live_only=*/false);
    cur = found.front().node;
    SelectNeighbours(found, m_);
    Node* links = Links(node, l);
    links[0] = static_cast<Node>(found.size());
    for (size_t i = 0; i < found.size(); ++i) links[i + 1] = found[i].node;
    for (const Candidate& c : found) Connect(c.node, node, c.dist, l);
  }
  if (level > top_level_) {
    entry_ = node;
    top_level_ = level;
  }
}

void AnnIndex::Upsert(const std::string& id, std::span<const float> vec, bool if_absent) {
  // Both forms are computed before the lock, which searches wait for.
  const QueryCodes q = vec.size() == dim_ ? EncodeQuery(vec) : QueryCodes{};
  std::vector<uint8_t> digits(point_bytes_);
  const float scale = q.scale == 0 ? 0.0f : EncodePoint(vec, digits.data());
  std::unique_lock lock(mu_);
  const Node present = names_.Find(id);
  if (if_absent && present != Names::kNone) return;
  // A changed row gets a new node; the old one stays as a waypoint.
  if (present != Names::kNone) names_.Drop(present);
  if (q.scale == 0) return;
  InsertLocked(id, q, digits, scale);
}

void AnnIndex::Remove(const std::string& id) {
  std::unique_lock lock(mu_);
  if (const Node n = names_.Find(id); n != Names::kNone) names_.Drop(n);
}

size_t AnnIndex::size() const {
  std::shared_lock lock(mu_);
  return names_.live();
}

size_t AnnIndex::MemoryBytes() const {
  std::shared_lock lock(mu_);
  size_t upper = 0;
  for (const auto& [n, links] : upper_) upper += links.capacity() * sizeof(Node) + 48;
  return digits_.Bytes() + links0_.Bytes() + upper + scales_.capacity() * sizeof(float) +
         names_.Bytes();
}

std::vector<AnnIndex::Hit> AnnIndex::Search(std::span<const float> query, size_t k) const {
  std::vector<Hit> out;
  if (query.size() != dim_ || k == 0) return out;
  const QueryCodes q = EncodeQuery(query);
  if (q.scale == 0) return out;
  std::shared_lock lock(mu_);
  if (names_.live() == 0) return out;
  std::vector<Candidate> found = SearchLayer(q, Descend(q, 0), std::max(ef_, k), 0, true);
  if (found.size() > k) found.resize(k);
  out.reserve(found.size());
  for (const Candidate& c : found) out.push_back(Hit{std::string(names_.Of(c.node)), 1.0 - c.dist});
  return out;
}

}  // namespace tamri::sidecar
