#include "consolidation/merge.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/utf8.h"
#include "distill/rules.h"
#include "governance/conflicts.h"

namespace tamri::consolidation {

namespace {

// The Jaccard bound as the fraction 4/5, so that the tests below are exact integer comparisons.
constexpr size_t kNum = 4, kDen = 5;
static_assert(kNum * 1.0 / kDen == kMergeJaccard);

bool IsApostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

bool IsStop(const std::string& w) { return w != "not" && w != "no" && distill::IsStopWord(w); }

// A text's distinct words, each as its number among the words of its group, ascending.
using Coded = std::vector<uint32_t>;

// Whether every element of sorted `small` is in sorted `large`.
bool Includes(const Coded& large, const Coded& small) {
  return std::includes(large.begin(), large.end(), small.begin(), small.end());
}

// The size test of the rule: |small| >= 4/5 |large| (with small ⊆ large this is the Jaccard
// bound).
bool CloseInSize(size_t small, size_t large) { return small * kDen >= large * kNum; }

bool Mergeable(const Candidate& kept, const Coded& kept_words, const Candidate& dropped,
               const Coded& dropped_words) {
  return !dropped_words.empty() && CloseInSize(dropped_words.size(), kept_words.size()) &&
         Includes(kept_words, dropped_words) &&
         !governance::IsContradiction(kept.content, dropped.content);
}

}  // namespace

std::vector<std::string> MergeTokens(std::string_view text) {
  std::vector<std::string> words;
  const std::u32string cps = ToCodePoints(text);
  size_t i = 0;
  while (i < cps.size()) {
    const char32_t c = cps[i];
    if (IsHan(c)) {
      size_t j = i;
      while (j < cps.size() && IsHan(cps[j])) ++j;
      if (j - i == 1) {
        words.push_back(FromCodePoints(std::u32string_view(cps).substr(i, 1)));
      }
      for (size_t k = i; k + 1 < j; ++k) {
        words.push_back(FromCodePoints(std::u32string_view(cps).substr(k, 2)));
      }
      i = j;
    } else if (IsLetter(c) || IsNumber(c)) {
      std::u32string w;
      size_t j = i;
      while (j < cps.size() && !IsHan(cps[j])) {
        if (IsLetter(cps[j]) || IsNumber(cps[j])) {
          w.push_back(ToLowerRune(cps[j]));
        } else if (IsApostrophe(cps[j]) && j + 1 < cps.size() && IsLetter(cps[j + 1]) &&
                   !IsHan(cps[j + 1])) {
          w.push_back(U'\'');
        } else {
          break;
        }
        ++j;
      }
      std::string word = FromCodePoints(w);
      if (!IsStop(word)) words.push_back(std::move(word));
      i = j;
    } else {
      ++i;
    }
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

std::vector<MergePlan> PlanMerges(const std::vector<Candidate>& candidates) {
  // Each namespace and category on its own.
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> groups;
  for (size_t i = 0; i < candidates.size(); ++i) {
    groups[{candidates[i].ns, candidates[i].category}].push_back(i);
  }
  std::vector<MergePlan> plan;
  for (auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    std::vector<std::vector<std::string>> words(members.size());
    for (size_t m = 0; m < members.size(); ++m) {
      words[m] = MergeTokens(candidates[members[m]].content);
    }
    // Most complete first: the survivors are met before what merges into them.
    std::vector<size_t> order(members.size());
    for (size_t m = 0; m < order.size(); ++m) order[m] = m;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const Candidate& ca = candidates[members[a]];
      const Candidate& cb = candidates[members[b]];
      if (words[a].size() != words[b].size()) return words[a].size() > words[b].size();
      if (ca.content.size() != cb.content.size()) return ca.content.size() > cb.content.size();
      if (ca.created_at != cb.created_at) return ca.created_at < cb.created_at;
      return ca.id < cb.id;
    });
    // Words as small integers, numbered rarest first (equal counts in text order): the ranking,
    // the index and the inclusion test below then work on integers instead of strings.
    std::vector<Coded> coded(members.size());
    size_t vocabulary = 0;
    {
      std::unordered_map<std::string_view, uint32_t> number;
      std::vector<std::pair<size_t, std::string_view>> counted;  // (count, word) by first number
      for (size_t m = 0; m < members.size(); ++m) {
        for (const auto& t : words[m]) {
          auto [it, fresh] = number.try_emplace(t, static_cast<uint32_t>(counted.size()));
          if (fresh) counted.emplace_back(0, t);
          ++counted[it->second].first;
          coded[m].push_back(it->second);
        }
      }
      std::vector<uint32_t> by_rarity(counted.size());
      for (uint32_t w = 0; w < by_rarity.size(); ++w) by_rarity[w] = w;
      std::sort(by_rarity.begin(), by_rarity.end(),
                [&](uint32_t a, uint32_t b) { return counted[a] < counted[b]; });
      std::vector<uint32_t> rarity(counted.size());
      for (uint32_t r = 0; r < by_rarity.size(); ++r) rarity[by_rarity[r]] = r;
      for (auto& c : coded) {
        for (auto& w : c) w = rarity[w];
        std::sort(c.begin(), c.end());
      }
      vocabulary = counted.size();
    }
    // Prefix filtering: with words ranked rarest first, two sets within the Jaccard bound share
    // a word among the first |x| - ceil(4/5 |x|) + 1 of each. Only survivors are indexed.
    auto prefix = [&](size_t m) {
      const size_t n = coded[m].size();
      return std::span<const uint32_t>(coded[m]).first(n - (n * kNum + kDen - 1) / kDen + 1);
    };
    // One bit per word (of 64, by the word's number), by rank: a set whose bits are not all
    // among another's is not inside it, found without reading either set. Large groups meet
    // many candidates that share a rare word and nothing more.
    std::vector<uint64_t> bits(order.size());
    for (size_t rank = 0; rank < order.size(); ++rank) {
      for (uint32_t w : coded[order[rank]]) bits[rank] |= uint64_t{1} << (w * 0x9E3779B9u >> 26);
    }
    std::vector<std::vector<size_t>> index(vocabulary);  // word -> ranks of survivors, ascending
    std::vector<size_t> seen(members.size(), std::numeric_limits<size_t>::max());
    for (size_t rank = 0; rank < order.size(); ++rank) {
      const size_t m = order[rank];
      if (words[m].empty()) continue;
      const auto first = prefix(m);
      size_t best = std::numeric_limits<size_t>::max();
      for (uint32_t t : first) {
        for (size_t s_rank : index[t]) {
          if (s_rank >= best) break;  // the rest rank lower still
          if (seen[s_rank] == rank || (bits[rank] & ~bits[s_rank]) != 0) continue;
          seen[s_rank] = rank;
          const size_t s = order[s_rank];
          if (Mergeable(candidates[members[s]], coded[s], candidates[members[m]], coded[m])) {
            best = s_rank;
          }
        }
      }
      if (best != std::numeric_limits<size_t>::max()) {
        plan.push_back(MergePlan{candidates[members[m]].id, candidates[members[order[best]]].id});
        continue;
      }
      for (uint32_t t : first) index[t].push_back(rank);
    }
  }
  return plan;
}

int64_t MergeCandidates(store::LanceDB& store, std::vector<Candidate>& candidates) {
  std::unordered_set<std::string> dropped;
  for (const auto& m : PlanMerges(candidates)) {
    if (store.SoftDelete(m.dropped, "merged_into_" + m.kept).ok()) dropped.insert(m.dropped);
  }
  std::erase_if(candidates, [&](const Candidate& c) { return dropped.count(c.id) > 0; });
  return static_cast<int64_t>(dropped.size());
}

Result<int64_t> MergeSimilar(store::LanceDB& store) {
  auto candidates = LoadCandidates(store);
  if (!candidates.ok()) return candidates.status();
  return MergeCandidates(store, *candidates);
}

}  // namespace tamri::consolidation
