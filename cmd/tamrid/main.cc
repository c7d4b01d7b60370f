// tamrid: the memory service. Reads its settings from the environment, builds every component,
// serves HTTP on 0.0.0.0:PORT and stops gracefully on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "app/config.h"
#include "common/log.h"
#include "common/signals.h"
#include "http/server.h"

int main() {
  using namespace tamri;
  sigset_t stop_signals = BlockStopSignals();

  app::Config config = app::Config::FromEnv();
  const std::string port = config.port;
  http::ServerOptions server_options;
  server_options.max_connections = config.max_connections;
  // Health and metrics answer while every worker waits on a stalled model server.
  server_options.reserved_paths = {"/health", "/metrics"};
  std::unique_ptr<app::App> app = app::NewServer(std::move(config));
  server_options.gate = app->gate();
  server_options.observe = app->observer();

  http::Server server(app->routed(), std::move(server_options));
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    Logf("[tamrid] 收到关闭信号，正在退出...");
    // Distillation flushes finish the episode in hand within the same grace period; what is
    // still queued is distilled after the next start.
    const auto grace_end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    app->distill_engine()->StopFlushes();
    Status st = server.Shutdown(std::chrono::seconds(5));
    if (!st.ok()) Logf("[tamrid] 关闭错误: {}", st.message());
    app->distill_engine()->WaitFlushes(grace_end);
  });

  Logf("[tamrid] Tamri Orvelandrix 启动 — 端口 {}", port);
  Status st = server.Listen("0.0.0.0", port);
  if (st.ok()) st = server.Serve();
  if (!st.ok()) {
    Logf("[tamrid] 启动失败: {}", st.message());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  watcher.join();
  // The next start reads the vector index back from this file instead of every stored vector.
  if (Status saved = app->store()->SaveIndexSnapshot(); !saved.ok()) {
    Logf("[tamrid] 索引快照未写入: {}", saved.message());
  }
  Logf("[tamrid] 已停止");
  // Background jobs are not told to stop; they end with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}
