#!/usr/bin/env bash
# Resident memory of tamrid while slow clients download one large static file: CLIENTS curl
# processes fetch the same SIZE_MB file under /static/, each limited to RATE bytes a second, and
# the service's VmRSS is sampled every second for SECONDS_TO_WATCH seconds. Starts its own tamrid
# on a loopback port with an in-memory store and a throwaway data directory.
#
#   bench/static_rss.sh [path/to/tamrid]      (default: build/release/bin/tamrid)
#   CLIENTS=20 SIZE_MB=100 RATE=200k SECONDS_TO_WATCH=20 PORT=18722 bench/static_rss.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build/release/bin/tamrid}
CLIENTS=${CLIENTS:-20}
SIZE_MB=${SIZE_MB:-100}
RATE=${RATE:-200k}
SECONDS_TO_WATCH=${SECONDS_TO_WATCH:-20}
PORT=${PORT:-18722}
URL="http://127.0.0.1:$PORT"

[ -x "$BIN" ] || { echo "no executable at $BIN (build with scripts/run.sh or cmake)" >&2; exit 1; }

WORK=$(mktemp -d)
CURLS=()
cleanup() {
  for c in "${CURLS[@]}"; do kill "$c" 2>/dev/null || true; done
  [ -n "${PID:-}" ] && kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/static"
head -c "$((SIZE_MB << 20))" /dev/urandom >"$WORK/static/big.bin"

(cd "$WORK" && exec env -i PATH="$PATH" PORT="$PORT" API_KEY=bench-key REDIS_ADDR=127.0.0.1:1 \
   VLLM_ENDPOINT=http://127.0.0.1:1/v1/embeddings RERANK_ENDPOINT=http://127.0.0.1:1/v1/rerank \
   SQLITE_PATH="$WORK/tamri.db" GRAPH_PATH="$WORK/graph.db" TAMRI_IPC_SOCKET="$WORK/ipc.sock" \
   LANCEDB_SOCKET="$WORK/ipc.sock" OBSIDIAN_VAULT="$WORK/vault" STATIC_DIR="$WORK/static" \
   "$OLDPWD/$BIN" 2>"$WORK/stderr") &
PID=$!
for _ in $(seq 1 300); do
  curl -fs "$URL/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "$URL/health" >/dev/null || { echo "tamrid did not start" >&2; cat "$WORK/stderr" >&2; exit 1; }

rss_mb() { awk '/^VmRSS:/ { printf "%d", $2 / 1024 }' "/proc/$PID/status"; }

echo "machine: $(nproc) cores, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "file: $SIZE_MB MB, clients: $CLIENTS at $RATE/s each, watched for $SECONDS_TO_WATCH s"
BASE=$(rss_mb)
echo "rss before: $BASE MB"
for _ in $(seq 1 "$CLIENTS"); do
  curl -s --limit-rate "$RATE" -o /dev/null "$URL/static/big.bin" &
  CURLS+=($!)
done
PEAK=$BASE
for s in $(seq 1 "$SECONDS_TO_WATCH"); do
  sleep 1
  NOW=$(rss_mb)
  [ "$NOW" -gt "$PEAK" ] && PEAK=$NOW
  echo "t=${s}s rss: $NOW MB"
done
echo "rss peak: $PEAK MB (+$((PEAK - BASE)) MB over $BASE MB)"
