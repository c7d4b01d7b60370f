#!/usr/bin/env bash
# First paint of the web UI with SEED (default 10 000) memories in the SQLite store: seeds the
# store with real tamri-models vectors (bin/seed_bench), starts tamrid serving web-ui/, and runs
# tests/e2e/web_ui/first_paint.mjs in headless Chromium (cold tab, signed in).
#
#   [SEEDER=path/to/seed_bench] bench/web_ui_paint.sh [build dir]
#   (default build/bench-rel; needs tamrid, tamri-models and seed_bench there, or SEEDER
#   elsewhere, and scripts/install-deps.sh run)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
B=$(cd "${1:-build/bench-rel}/bin" && pwd)
SEED=${SEED:-10000}
MPORT=${MPORT:-18951}
PORT=${PORT:-18952}
KEY=bench-key
URL="http://127.0.0.1:$PORT"
SEEDER=${SEEDER:-$B/seed_bench}
for b in "$B/tamrid" "$B/tamri-models" "$SEEDER"; do
  [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }
done

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$B/tamri-models" --host 127.0.0.1 --port "$MPORT" >"$WORK/models.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 300); do (exec 3<>"/dev/tcp/127.0.0.1/$MPORT") 2>/dev/null && break; sleep 0.1; done
M="http://127.0.0.1:$MPORT/v1"
"$SEEDER" "$WORK/tamri.db" "$SEED" "$M/embeddings" bench-main

(cd "$WORK" && exec env -i PATH="$PATH" PORT="$PORT" API_KEY="$KEY" STORAGE_BACKEND=sqlite \
   SQLITE_PATH="$WORK/tamri.db" GRAPH_PATH="$WORK/graph.db" REDIS_ADDR=127.0.0.1:1 \
   VLLM_ENDPOINT="$M/embeddings" RERANK_ENDPOINT="$M/rerank" LLM_ENDPOINT="$M/chat/completions" \
   TAMRI_WEB_UI_ROOT="$ROOT/web-ui" STATIC_DIR="$ROOT/web-ui/static" \
   "$B/tamrid" >"$WORK/tamrid.out" 2>"$WORK/tamrid.err") &
PIDS+=($!)
for _ in $(seq 1 600); do curl -fs "$URL/health" >/dev/null 2>&1 && break; sleep 0.1; done
curl -fs "$URL/health" >/dev/null || { echo "tamrid did not start" >&2; exit 1; }
echo "machine: $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "store: $(curl -fs -H "X-API-Key: $KEY" "$URL/api/v1/stats")"
(cd tests/e2e/web_ui && TAMRI_URL="$URL" TAMRI_KEY="$KEY" node first_paint.mjs)
