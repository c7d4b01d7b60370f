#include "store/scan_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tamri::store {
namespace {

// Several searches share one pool at once: each runs every piece exactly once and returns only
// after all its pieces have finished, whether the helpers are idle or busy with another search.
TEST(ScanPool, EveryPieceRunsOnceBeforeParallelForReturns) {
  for (size_t threads : {0u, 1u, 2u, 64u}) {
    ScanPool pool(threads);
    EXPECT_GE(pool.threads(), 1u);
    EXPECT_LE(pool.threads(), std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int c = 0; c < 4; ++c) {
      callers.emplace_back([&, c] {
        for (size_t n : {0u, 1u, 7u, 500u}) {
          std::vector<std::atomic<int>> runs(n);
          pool.ParallelFor(n, [&](size_t i) {
            if (c % 2 == 0) std::this_thread::yield();
            runs[i].fetch_add(1);
          });
          for (size_t i = 0; i < n; ++i) failures += runs[i].load() != 1;
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures.load(), 0) << threads << " threads";
  }
}

TEST(ScanPool, AFailingPieceReachesTheCallerAfterTheOthersFinish) {
  ScanPool pool(2);
  std::atomic<int> finished{0};
  EXPECT_THROW(pool.ParallelFor(64,
                                [&](size_t i) {
                                  if (i == 3) throw std::runtime_error("piece failed");
                                  finished.fetch_add(1);
                                }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 63);
}

}  // namespace
}  // namespace tamri::store
