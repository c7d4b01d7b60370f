#!/usr/bin/env bash
# RSS of tamrid under request patterns that used to grow memory without bound, each for SECS
# (default 60) seconds against a fresh tamrid (SQLite store, Redis, tamri-models on loopback),
# RSS sampled every 10 s:
#   vprop      POST /api/v1/trace/vprop, each call naming 1000 new memory ids (the most allowed)
#   bigquery   POST /api/v1/recall with a new 1 MB query every time (decision ids carry the query)
#   namespaces POST /api/v1/commit, each to a namespace of its own
#   onens      POST /api/v1/commit, all to one namespace (the stored-data baseline of "namespaces")
#
#   [SECS=60] [PHASES="vprop bigquery namespaces onens"] bench/growth_rss.sh [build dir]
#   (default build dir: build/bench-rel)
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build/bench-rel}/bin
SECS=${SECS:-60}
PHASES=${PHASES:-"vprop bigquery namespaces onens"}
MPORT=${MPORT:-18951}
PORT=${PORT:-18952}
RPORT=${RPORT:-18953}
KEY=bench-key
URL="http://127.0.0.1:$PORT"
for b in tamrid tamri-models; do
  [ -x "$B/$b" ] || { echo "missing $B/$b" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is missing" >&2; exit 1; }

WORK=$(mktemp -d)
PIDS=()
TAMRID=""
cleanup() {
  for p in "${PIDS[@]}" $TAMRID; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}" $TAMRID; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
la() { cut -d' ' -f1-3 /proc/loadavg; }
rss_mb() { awk '/VmRSS/{printf "%.0f", $2 / 1024}' "/proc/$TAMRID/status"; }
wait_port() {
  for _ in $(seq 1 300); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "nothing listens on $1" >&2; return 1
}

redis-server --port "$RPORT" --bind 127.0.0.1 --save '' --appendonly no >"$WORK/redis.log" 2>&1 &
PIDS+=($!)
"$B/tamri-models" --host 127.0.0.1 --port "$MPORT" >"$WORK/models.log" 2>&1 &
PIDS+=($!)
wait_port "$RPORT"; wait_port "$MPORT"
M="http://127.0.0.1:$MPORT/v1"

# A fresh tamrid: empty data directory and Redis.
start_tamrid() {
  if [ -n "$TAMRID" ]; then kill -TERM "$TAMRID"; wait "$TAMRID" 2>/dev/null || true; fi
  redis-cli -p "$RPORT" FLUSHALL >/dev/null
  rm -rf "$WORK/data"; mkdir -p "$WORK/data"
  (cd "$WORK/data" && exec env -i PATH="$PATH" PORT="$PORT" API_KEY="$KEY" STORAGE_BACKEND=sqlite \
     SQLITE_PATH="$WORK/data/tamri.db" GRAPH_PATH="$WORK/data/graph.db" \
     REDIS_ADDR="127.0.0.1:$RPORT" VLLM_ENDPOINT="$M/embeddings" RERANK_ENDPOINT="$M/rerank" \
     LLM_ENDPOINT="$M/chat/completions" LLM_API_ENDPOINT="$M/chat/completions" \
     TAMRI_IPC_SOCKET="$WORK/ipc.sock" LANCEDB_SOCKET="$WORK/ipc.sock" \
     OBSIDIAN_VAULT="$WORK/vault" "$OLDPWD/$B/tamrid" >"$WORK/tamrid.out" 2>"$WORK/tamrid.err") &
  TAMRID=$!
  for _ in $(seq 1 600); do curl -fs "$URL/health" >/dev/null 2>&1 && break; sleep 0.1; done
  curl -fs "$URL/health" >/dev/null || { echo "tamrid did not start" >&2; tail "$WORK/tamrid.err" >&2; exit 1; }
}

cat > "$WORK/common.lua" <<'LUA'
tid = 0
n = 0
statuses = {}
function setup(thread)
  thread_count = (thread_count or 0) + 1
  thread:set("tid", thread_count)
  threads = threads or {}
  threads[#threads + 1] = thread
end
function headers()
  n = n + 1
  return {["X-API-Key"] = "bench-key", ["Content-Type"] = "application/json",
          ["X-Agent-ID"] = "grow-" .. tid .. "-" .. (n % 50000)}
end
function response(status, hdrs, body)
  statuses[status] = (statuses[status] or 0) + 1
end
function done(summary, latency, requests)
  local all = {}
  for _, t in ipairs(threads) do
    for s, c in pairs(t:get("statuses")) do all[s] = (all[s] or 0) + c end
  end
  local line = "statuses:"
  for s, c in pairs(all) do line = line .. " " .. s .. "=" .. c end
  io.write(line .. "\n")
end
LUA
mk() { { cat "$WORK/common.lua"; cat; } > "$WORK/$1.lua"; }
mk vprop <<'LUA'
request = function()
  local ids = {}
  for i = 1, 1000 do ids[i] = '"t' .. tid .. "-" .. n .. "-" .. i .. '"' end
  return wrk.format("POST", "/api/v1/trace/vprop", headers(),
    '{"memory_ids":[' .. table.concat(ids, ",") .. '],"action":"grow","outcome":"success"}')
end
LUA
mk bigquery <<'LUA'
local filler = string.rep("lorem ipsum dolor sit amet ", 40000)  -- ~1 MB
request = function()
  return wrk.format("POST", "/api/v1/recall", headers(),
    '{"query":"q' .. tid .. "-" .. n .. " " .. filler .. '","namespace":"grow-main","limit":5}')
end
LUA
mk namespaces <<'LUA'
request = function()
  local h = headers()
  return wrk.format("POST", "/api/v1/commit", h,
    '{"agent_id":"grow","namespace":"ns-' .. tid .. "-" .. n .. '","content":"episode ' .. tid ..
    "-" .. n .. ' decided to rotate the staging certificate on port ' .. (1000 + n % 60000) .. '"}')
end
LUA
mk onens <<'LUA'
request = function()
  local h = headers()
  return wrk.format("POST", "/api/v1/commit", h,
    '{"agent_id":"grow","namespace":"one-main","content":"episode ' .. tid .. "-" .. n ..
    ' decided to rotate the staging certificate on port ' .. (1000 + n % 60000) .. '"}')
end
LUA

echo "machine: $(nproc) cores; load average at start: $(la)"
for phase in $PHASES; do
  start_tamrid
  echo
  echo "== $phase, $SECS s (load $(la)): RSS $(rss_mb) MB at start"
  wrk -t2 -c4 -d"${SECS}s" --timeout 30s -s "$WORK/$phase.lua" "$URL" >"$WORK/$phase.wrk" &
  WRK=$!
  samples=""
  for t in $(seq 10 10 "$SECS"); do
    sleep 10
    samples="$samples $t s: $(rss_mb) MB;"
  done
  wait "$WRK" || true
  echo "RSS at$samples"
  grep -E 'requests in|statuses' "$WORK/$phase.wrk"
  case $phase in
    namespaces|onens)
      echo "stored: $(sqlite3 -cmd '.timeout 5000' "$WORK/data/tamri.db" \
        'SELECT count(*) || " memories in " || count(DISTINCT namespace) || " namespaces" FROM memories')";;
  esac
done
