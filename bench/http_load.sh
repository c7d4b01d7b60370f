#!/usr/bin/env bash
# Load test of the HTTP shell with wrk: GET /health (open) and GET /api/v1/health (API key, rate
# limit) at 64 keep-alive connections. Starts its own tamrid on a loopback port with an
# in-memory store and a throwaway data directory.
#
#   bench/http_load.sh [path/to/tamrid]      (default: build/release/bin/tamrid)
#   DURATION=10s CONNECTIONS=64 THREADS=2 PORT=18721 bench/http_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build/release/bin/tamrid}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
PORT=${PORT:-18721}
KEY=bench-key
URL="http://127.0.0.1:$PORT"

command -v wrk >/dev/null || { echo "wrk is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
[ -x "$BIN" ] || { echo "no executable at $BIN (build with scripts/run.sh or cmake)" >&2; exit 1; }

WORK=$(mktemp -d)
cleanup() {
  [ -n "${PID:-}" ] && kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

(cd "$WORK" && exec env -i PATH="$PATH" PORT="$PORT" API_KEY="$KEY" REDIS_ADDR=127.0.0.1:1 \
   VLLM_ENDPOINT=http://127.0.0.1:1/v1/embeddings RERANK_ENDPOINT=http://127.0.0.1:1/v1/rerank \
   SQLITE_PATH="$WORK/tamri.db" GRAPH_PATH="$WORK/graph.db" TAMRI_IPC_SOCKET="$WORK/ipc.sock" \
   LANCEDB_SOCKET="$WORK/ipc.sock" OBSIDIAN_VAULT="$WORK/vault" "$OLDPWD/$BIN" 2>"$WORK/stderr") &
PID=$!
for _ in $(seq 1 300); do
  curl -fs "$URL/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "$URL/health" >/dev/null || { echo "tamrid did not start" >&2; cat "$WORK/stderr" >&2; exit 1; }

# 20 000 agents in turn, so the per-agent buckets do not refuse: every request passes the key
# check and the limiter and reaches the handler.
cat > "$WORK/agents.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  local agent = "bench-" .. (n % 20000)
  return wrk.format("GET", "/api/v1/health", {["X-API-Key"] = "bench-key", ["X-Agent-ID"] = agent})
end
LUA

echo "machine: $(nproc) cores, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== GET /health"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$URL/health"
echo "== GET /api/v1/health with the key, a fresh agent id per request"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s "$WORK/agents.lua" "$URL"
echo "== GET /api/v1/health with the key, one agent (mostly 429 after the burst)"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency \
  -H "X-API-Key: $KEY" -H "X-Agent-ID: bench" "$URL/api/v1/health"
