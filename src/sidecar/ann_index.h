#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamri::sidecar {

// The approximate index's two forms of a unit vector. A point, as the graph stores it, is 4-bit
// digits with one scale: about an eighth of the float vector's bytes. A query, as a search (or
// an insertion) looks for it, is 8-bit integers with one scale. Both are padded with zeros to
// whole steps of kDigitStep values.
inline constexpr size_t kDigitStep = 64;
// Bytes of a point's digits for vectors of `dim` values (kDigitStep values in 32 bytes).
size_t PointBytes(size_t dim);

struct QueryCodes {
  float scale = 0;  // 0: the vector was all zero or not finite
  int32_t sum = 0;  // Σ codes
  std::vector<int8_t> codes;
};
// The query form of `v`'s unit vector: each component over (largest magnitude / 127), rounded.
QueryCodes EncodeQuery(std::span<const float> v);
// Writes the point of `v`'s unit vector into `digits` (PointBytes(v.size()) bytes) and returns
// its scale, 0 when `v` is all zero or not finite. Each component is divided by the scale that
// reproduces the vector with the least squared error, rounded to -7..7 and stored plus 8: value
// 64c + t in the low four bits of byte 32c + t, value 64c + 32 + t in its high four bits.
float EncodePoint(std::span<const float> v, uint8_t* digits);
// A point's digits in the query form, for the distance between two points.
QueryCodes ExpandPoint(const uint8_t* digits, float scale, size_t dim);
// Σ codes[i] × digit i over `bytes` bytes of digits (2 × bytes values), the digits as stored
// (plus 8): the plain loop, and the AVX2 kernel the index uses where the CPU has it. Integer
// arithmetic, so the two are equal exactly.
int32_t DotDigits(const int8_t* codes, const uint8_t* digits, size_t bytes);
int32_t DotDigitsAvx2(const int8_t* codes, const uint8_t* digits, size_t bytes);

// AnnIndex is the approximate nearest-neighbour index that answers large unfiltered searches and
// consolidation's neighbour lists: a hierarchical navigable small-world graph over the points of
// the rows' unit vectors, so its similarities are close but not exact (typically within 0.005
// of the cosine at 1024 values, 0.02 at worst): callers that need exact scores or decisions
// rescore the candidates. Rows are memory ids; a
// removed or replaced row's node stays in the graph as a waypoint, is never returned, and is gone
// when the index is next built from the database. Vectors of another length than the index's
// dimension and all-zero vectors are not indexed. Thread-safe: searches share a lock, changes
// take it exclusively.
//
// A row costs its point (516 bytes at 1024 values), its level-0 links (4 × (2m + 1) bytes), its
// id (about 50 bytes, see Names) and, for about one row in m, its links above level 0.
class AnnIndex {
 public:
  explicit AnnIndex(size_t dim, size_t m = 16, size_t ef_construction = 100, size_t ef = 128);
  ~AnnIndex();
  AnnIndex(const AnnIndex&) = delete;
  AnnIndex& operator=(const AnnIndex&) = delete;

  // Adds or replaces the row `id`; `if_absent` leaves a present row as it is (bulk loads racing
  // with live writes keep the newer vector).
  void Upsert(const std::string& id, std::span<const float> vec, bool if_absent = false);
  void Remove(const std::string& id);
  size_t size() const;
  // Approximate heap bytes held.
  size_t MemoryBytes() const;

  struct Hit {
    std::string id;
    double cosine = 0;  // approximate
  };
  // About the `k` rows nearest to `query`, best first.
  std::vector<Hit> Search(std::span<const float> query, size_t k) const;

 private:
  using Node = uint32_t;
  struct Candidate {
    float dist;
    Node node;
  };
  // Fixed-width rows of T in chunks that never move, so that growing copies nothing.
  template <typename T>
  class Rows {
   public:
    static constexpr size_t kShift = 10;
    explicit Rows(size_t width) : width_(width) {}
    T* operator[](size_t n) const {
      return chunks_[n >> kShift].get() + (n & ((size_t{1} << kShift) - 1)) * width_;
    }
    void Grow(size_t n);
    size_t Bytes() const { return chunks_.size() * (width_ << kShift) * sizeof(T); }

   private:
    size_t width_;
    std::vector<std::unique_ptr<T[]>> chunks_;
  };

  // The ids of the nodes, each written once into chunks of text that never move, and an
  // open-addressing table of the live nodes by id: about 50 bytes a row for the service's ids,
  // where a hash map of strings takes over 100.
  class Names {
   public:
    static constexpr Node kNone = ~Node{0};
    // Gives `id`, which no live node has, to the next node (numbered from 0).
    void Add(std::string_view id);
    // The live node of `id`, or kNone.
    Node Find(std::string_view id) const;
    // Marks the live node `n` removed.
    void Drop(Node n);
    bool Live(Node n) const { return names_[n].live; }
    std::string_view Of(Node n) const { return {names_[n].text, names_[n].size}; }
    size_t nodes() const { return names_.size(); }
    size_t live() const { return live_; }
    size_t Bytes() const;

   private:
    static constexpr Node kEmpty = ~Node{0}, kGone = ~Node{0} - 1;
    static constexpr size_t kTextChunk = size_t{64} << 10;
    struct Name {
      const char* text;
      uint32_t size;
      bool live;
    };
    size_t Home(std::string_view id) const { return std::hash<std::string_view>{}(id); }
    void Rehash(size_t slots);
    void Place(Node n);
    std::vector<Name> names_;
    std::vector<std::unique_ptr<char[]>> text_;
    char* text_next_ = nullptr;
    size_t text_left_ = 0, text_bytes_ = 0;
    std::vector<Node> slots_;
    size_t live_ = 0, gone_ = 0;
  };

  float Distance(const QueryCodes& q, Node n) const;
  // The links of `n` at `level` (a level `n` has): a count, then the slots.
  const Node* Links(Node n, int level) const;
  Node* Links(Node n, int level) { return const_cast<Node*>(std::as_const(*this).Links(n, level)); }
  size_t MaxLinks(int level) const { return level == 0 ? 2 * m_ : m_; }
  // The node nearest to `q` by greedy steps down to level 1 from the entry point.
  Node Descend(const QueryCodes& q, int to_level) const;
  // The `ef` nodes nearest to `q` found at `level` from `entry`, nearest first; with
  // `live_only`, nodes of removed rows are passed through but not returned.
  std::vector<Candidate> SearchLayer(const QueryCodes& q, Node entry, size_t ef, int level,
                                     bool live_only) const;
  // Keeps at most `m` of `found` (nearest first): each only if it is nearer to the query than to
  // every one kept before it, so that the links spread in every direction.
  void SelectNeighbours(std::vector<Candidate>& found, size_t m) const;
  // Adds the link `from` → `to` at `level`, pruning `from`'s links when they are full.
  void Connect(Node from, Node to, float dist, int level);
  // Adds the node of `id` with its query form and its point (digits and scale).
  void InsertLocked(const std::string& id, const QueryCodes& q, const std::vector<uint8_t>& digits,
                    float scale);

  size_t dim_;
  size_t m_;
  size_t ef_construction_;
  size_t ef_;
  size_t point_bytes_;
  double level_mult_;
  int32_t (*dot_)(const int8_t*, const uint8_t*, size_t);

  mutable std::shared_mutex mu_;
  // Guarded by mu_: by node, its digits, scale and link lists.
  Rows<uint8_t> digits_;
  std::vector<float> scales_;
  Rows<Node> links0_;                                  // count, then 2m slots
  std::unordered_map<Node, std::vector<Node>> upper_;  // levels 1.. of a node, m + 1 each
  Names names_;                                        // guarded by mu_
  Node entry_ = 0;                                     // guarded by mu_
  int top_level_ = -1;                                 // guarded by mu_: -1 while empty
  std::mt19937_64 rng_{0x616e6e};                      // guarded by mu_: node levels
};

}  // namespace tamri::sidecar
