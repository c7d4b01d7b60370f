#include "models/hashing_embedder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "models/text_features.h"

namespace tamri::models {
namespace {

// Per-kind weights: whole words and phrases carry most of the meaning; character n-grams
// catch inflections and typos; CJK bigrams stand in for words of scripts without spaces.
constexpr float kWordWeight = 1.0f;
constexpr float kBigramWeight = 0.7f;
constexpr float kTrigramWeight = 0.25f;
constexpr float kCJKCharWeight = 0.5f;
constexpr float kCJKBigramWeight = 1.0f;

// Seeds keep equal strings of different kinds apart.
enum : uint64_t { kSeedWord = 1, kSeedBigram = 2, kSeedTrigram = 3, kSeedCJK = 4, kSeedRaw = 5 };

inline uint64_t Mix(uint64_t x) {  // splitmix64 finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

inline uint64_t HashBytes(uint64_t seed, std::string_view s) {
  uint64_t h = 0xCBF29CE484222325ull ^ (seed * 0x100000001B3ull);
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return Mix(h);
}

inline uint64_t Combine(uint64_t seed, uint64_t a, uint64_t b) {
  return Mix(a * 0x9E3779B97F4A7C15ull ^ Mix(b + seed));
}

struct Feature {
  uint64_t hash;
  float weight;
};

// Character 3-grams of a word padded with boundary marks ("^redis$" → "^re", "red", ...),
// over whole UTF-8 code points. Numbers are left to the word feature.
void AddTrigrams(const std::string& word, std::vector<Feature>& out) {
  std::string padded;
  padded.reserve(word.size() + 2);
  padded.push_back('^');
  padded += word;
  padded.push_back('$');
  // Offsets of code point starts.
  uint32_t starts[130];
  size_t n = 0;
  for (size_t i = 0; i < padded.size() && n < 128; ++i) {
    if ((static_cast<unsigned char>(padded[i]) & 0xC0) != 0x80) starts[n++] = static_cast<uint32_t>(i);
  }
  if (n < 3) return;
  starts[n] = static_cast<uint32_t>(padded.size());
  for (size_t i = 0; i + 3 <= n; ++i) {
    std::string_view g(padded.data() + starts[i], starts[i + 3] - starts[i]);
    out.push_back({HashBytes(kSeedTrigram, g), kTrigramWeight});
  }
}

}  // namespace

HashingEmbedder::HashingEmbedder(int dims) : dims_(dims > 0 ? dims : 1024) {}

std::vector<float> HashingEmbedder::Embed(std::string_view text) const {
  std::vector<Term> terms = Tokenize(text);
  std::vector<Feature> feats;
  feats.reserve(terms.size() * 6);
  std::vector<uint64_t> hashes(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    const Term& t = terms[i];
    hashes[i] = HashBytes(t.cjk ? kSeedCJK : kSeedWord, t.text);
    bool joins_prev = i > 0 && terms[i - 1].run == t.run;
    if (t.cjk) {
      feats.push_back({hashes[i], kCJKCharWeight});
      if (joins_prev) feats.push_back({Combine(kSeedCJK, hashes[i - 1], hashes[i]), kCJKBigramWeight});
    } else {
      feats.push_back({hashes[i], kWordWeight});
      if (joins_prev) feats.push_back({Combine(kSeedBigram, hashes[i - 1], hashes[i]), kBigramWeight});
      if (!t.numeric && t.text.size() >= 3) AddTrigrams(t.text, feats);
    }
  }
  if (feats.empty()) {
    // Punctuation only or empty: hash the raw bytes so the vector is still unit length (an
    // all-zero vector would read as "no query" to the stores).
    feats.push_back({HashBytes(kSeedRaw, text), 1.0f});
  }

  // Sublinear term frequency: equal hashes are one feature counted tf times.
  std::sort(feats.begin(), feats.end(),
            [](const Feature& a, const Feature& b) { return a.hash < b.hash; });
  std::vector<float> v(static_cast<size_t>(dims_), 0.0f);
  const uint64_t dims = static_cast<uint64_t>(dims_);
  for (size_t i = 0; i < feats.size();) {
    size_t j = i;
    float w = 0;
    while (j < feats.size() && feats[j].hash == feats[i].hash) {
      w = std::max(w, feats[j].weight);
      ++j;
    }
    float tf = static_cast<float>(j - i);
    float weight = w * (1.0f + std::log(tf));
    uint64_t h = feats[i].hash;
    float sign = (h >> 63) ? -1.0f : 1.0f;
    v[(h & 0x7FFFFFFFFFFFFFFFull) % dims] += sign * weight;
    i = j;
  }
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  if (sum > 0) {
    float inv = static_cast<float>(1.0 / std::sqrt(sum));
    for (float& x : v) x *= inv;
  }
  return v;
}

}  // namespace tamri::models
