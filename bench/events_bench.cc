// Event fan-out: Publish on the webhook bus (deliveries run in the background).
#include <benchmark/benchmark.h>

#include "common/clock.h"
#include "common/log.h"
#include "common/task_runner.h"
#include "governance/eventbus.h"

namespace tamri {
namespace {

void BM_Publish(benchmark::State& state) {
  SetLogSinkForTest([](std::string_view) {});  // every delivery fails and would log a line
  TaskRunner runner;
  governance::NetworkEventBus bus(runner, SystemClock::Get(),
                                 {.timeout = std::chrono::milliseconds(200)});
  // Port 9 on loopback refuses connections, so the background deliveries end quickly.
  for (int i = 0; i < state.range(0); ++i) (void)bus.Subscribe("t", "http://127.0.0.1:9/hook");
  Json payload = {{"agent_id", "bench"}, {"namespace", "bench-main"}, {"memory_id", ""}};
  for (auto _ : state) bus.Publish("t", payload);
  runner.WaitIdle(std::chrono::minutes(2));  // after the timed loop
}
BENCHMARK(BM_Publish)->Arg(0)->Arg(1)->Arg(10)->Arg(100)->Iterations(200);

}  // namespace
}  // namespace tamri

BENCHMARK_MAIN();
