#pragma once

#include <string_view>
#include <vector>

namespace tamri::models {

// HashingEmbedder maps a text to a unit-length vector by feature hashing, with no model files:
// lower-cased word unigrams and bigrams, character 3-grams of words in alphabetic scripts,
// character unigrams and bigrams of CJK text. Each feature's hash picks a dimension and a sign
// (so unrelated features cancel instead of piling up); a feature seen tf times weighs
// (1 + ln tf) times its kind's weight. Texts sharing words or phrasing land close; unrelated
// texts land near 0. Deterministic across runs and machines. Stateless and thread-safe.
class HashingEmbedder {
 public:
  explicit HashingEmbedder(int dims = 1024);

  std::vector<float> Embed(std::string_view text) const;
  int dims() const { return dims_; }

 private:
  int dims_;
};

}  // namespace tamri::models
