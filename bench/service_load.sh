#!/usr/bin/env bash
# End-to-end speed of tamrid over HTTP with the SQLite store and tamri-models (embeddings, rerank
# and chat) on loopback, driven by wrk with Lua scripts:
#   1. seeds SEED (default 10 000) memories with real tamri-models vectors (bin/seed_bench),
#   2. distillation end to end: EPISODES commits, until each one's distilled memories are in the
#      store (episodes per second),
#   3. recall (hybrid, limit 10) cache missed (a new query every request, 1 client) and cache hit
#      (one query, 1 client): latency percentiles,
#   4. commits with 8 concurrent clients: throughput,
#   5. 32 clients mixing commits (COMMIT_SHARE, default 25 %) and recalls for LOAD_SECS:
#      statuses, RSS and thread samples, stored counts.
# Every request carries a new X-Agent-ID (rotating over 50 000 ids per wrk thread) so the
# per-agent rate limiter never refuses; the limiter is measured by bench/http_load.sh instead.
#
#   [PHASES="commit mixed"] [WRAP="heaptrack -o /tmp/ht"] [BACKEND=lancedb] [SEED_DB=/path] \
#     [SETTLE=seconds] [COMMIT_SECS=20] [RESTART=1|kill] bench/service_load.sh [build dir]
#   (default build dir: build/bench-rel; WRAP runs tamrid under a profiler; BACKEND=lancedb seeds
#   the memories into a tamri-sidecar's database and runs tamrid on the sidecar store; SEED_DB
#   keeps the seeded SQLite database at that path and copies it for later runs; SETTLE waits that
#   long after start, e.g. past the first maintenance run, before the phases; RESTART=1 stops
#   tamrid once after its first open and times the second open, which reads the index snapshot;
#   RESTART=kill kills it instead, once the snapshot written in the background is in place)
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build/bench-rel}/bin
SEED=${SEED:-10000}
BACKEND=${BACKEND:-sqlite}
EPISODES=${EPISODES:-500}
LOAD_SECS=${LOAD_SECS:-60}
PHASES=${PHASES:-"distill recall commit mixed"}   # which of the phases 2-5 to run
phase() { [[ " $PHASES " == *" $1 "* ]]; }
MPORT=${MPORT:-18941}
PORT=${PORT:-18942}
RPORT=${RPORT:-18943}
KEY=bench-key
URL="http://127.0.0.1:$PORT"
for b in tamrid tamri-models seed_bench $([ "$BACKEND" = lancedb ] && echo tamri-sidecar); do
  [ -x "$B/$b" ] || { echo "missing $B/$b" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is missing" >&2; exit 1; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
la() { cut -d' ' -f1-3 /proc/loadavg; }
# user + system CPU ticks tamrid has used so far; the load of other processes does not count
cpu_ticks() { awk '{print $14 + $15}' "/proc/$TAMRID/stat"; }
rss() { awk '/VmRSS/{r=$2} /Threads/{t=$2} END{print r" kB, "t" threads"}' "/proc/$TAMRID/status"; }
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

echo "machine: $(nproc) cores; load average at start: $(la)"
if [ "$BACKEND" = lancedb ]; then
  # The sidecar keeps its rows in the same table layout as the SQLite store.
  mkdir -m 700 "$WORK/sidecar"
  "$B/seed_bench" "$WORK/sidecar/sidecar.db" "$SEED" "$M/embeddings" bench-main
  "$B/tamri-sidecar" --socket "$WORK/sidecar.sock" --data "$WORK/sidecar" >"$WORK/sidecar.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 300); do [ -S "$WORK/sidecar.sock" ] && break; sleep 0.1; done
  [ -S "$WORK/sidecar.sock" ] || { echo "tamri-sidecar did not start" >&2; exit 1; }
  SOCKET="$WORK/sidecar.sock"
elif [ -n "${SEED_DB:-}" ]; then
  # A seeded database kept between runs (seeding 1 000 000 memories takes minutes): made once,
  # then copied for each run.
  [ -f "$SEED_DB" ] || "$B/seed_bench" "$SEED_DB" "$SEED" "$M/embeddings" bench-main
  cp "$SEED_DB" "$WORK/tamri.db"
  sync  # the copy's write-back would otherwise run through the open being timed
  SOCKET="$WORK/ipc.sock"
else
  "$B/seed_bench" "$WORK/tamri.db" "$SEED" "$M/embeddings" bench-main
  SOCKET="$WORK/ipc.sock"
fi

since() { python3 -c "print(f'{$(date +%s.%N) - $1:.2f}')"; }
start_tamrid() {
  local t_start
  t_start=$(date +%s.%N)
  (cd "$WORK" && exec env -i PATH="$PATH" PORT="$PORT" API_KEY="$KEY" STORAGE_BACKEND="$BACKEND" \
     SQLITE_PATH="$WORK/tamri.db" GRAPH_PATH="$WORK/graph.db" REDIS_ADDR="127.0.0.1:$RPORT" \
     VLLM_ENDPOINT="$M/embeddings" RERANK_ENDPOINT="$M/rerank" \
     LLM_ENDPOINT="$M/chat/completions" LLM_API_ENDPOINT="$M/chat/completions" \
     TAMRI_IPC_SOCKET="$SOCKET" LANCEDB_SOCKET="$SOCKET" \
     TAMRI_SEARCH_THREADS="${TAMRI_SEARCH_THREADS:-}" \
     OBSIDIAN_VAULT="$WORK/vault" ${WRAP:-} "$OLDPWD/$B/tamrid" >>"$WORK/tamrid.out" 2>>"$WORK/tamrid.err") &
  TAMRID=$!
  PIDS+=($TAMRID)
  for _ in $(seq 1 600); do curl -fs "$URL/health" >/dev/null 2>&1 && break; sleep 0.1; done
  curl -fs "$URL/health" >/dev/null || { echo "tamrid did not start" >&2; tail "$WORK/tamrid.err" >&2; exit 1; }
  local t_health
  t_health=$(since "$t_start")
  # It answers while the vector index is still being read; a recall (which searches) answers
  # once it is read, and that is the open timed.
  curl -fs -m 600 -H "X-API-Key: $KEY" -H "Content-Type: application/json" -o /dev/null \
    -d '{"query":"open probe","namespace":"bench-main","limit":1,"agent_id":"bench"}' \
    "$URL/api/v1/recall" || echo "the first recall failed" >&2
  echo "tamrid up with $SEED memories ($BACKEND store) in $(since "$t_start") s (health answered at $t_health s); RSS $(rss)"
}
start_tamrid
if [ "${RESTART:-0}" = 1 ]; then
  # A clean stop writes the vector index beside the database; the second open reads it back.
  t_stop=$(date +%s.%N)
  kill -TERM "$TAMRID"
  wait "$TAMRID" || true
  echo "stopped in $(since "$t_stop") s; index snapshot $(du -h "$WORK/tamri.db.index" 2>/dev/null | cut -f1)"
  start_tamrid
elif [ "${RESTART:-0}" = kill ]; then
  # A crash: once the snapshot an open from the rows writes in the background is in place,
  # tamrid is killed; the second open reads that snapshot and the rows changed since.
  for _ in $(seq 1 1200); do grep -q '快照已在后台写入' "$WORK/tamrid.err" && break; sleep 0.1; done
  grep '快照已在后台写入' "$WORK/tamrid.err" || echo "no snapshot was written in the background"
  kill -KILL "$TAMRID"
  wait "$TAMRID" || true
  echo "killed; index snapshot $(du -h "$WORK/tamri.db.index" 2>/dev/null | cut -f1)"
  start_tamrid
  grep '向量索引' "$WORK/tamrid.err" | tail -1
fi
[ "${SETTLE:-0}" -gt 0 ] && { echo "settling for $SETTLE s"; sleep "$SETTLE"; }

# ---- Lua pieces ----
cat > "$WORK/common.lua" <<'LUA'
local words = {}
for w in ("redis port node gpu backup nightly deploy script user prefers green tea staging "..
  "cluster volume disk shard queue token cache release region schedule monitor alert nginx "..
  "docker systemd cuda driver kernel memory agent pipeline budget invoice meeting friday "..
  "monday report database index vector search rerank graph entity latency throughput "..
  "timeout retry secret rotate certificate domain proxy firewall bucket archive mirror"):gmatch("%S+") do
  words[#words + 1] = w
end
tid = 0
n = 0
statuses = {}
function setup(thread)
  thread_count = (thread_count or 0) + 1
  thread:set("tid", thread_count)
  threads = threads or {}
  threads[#threads + 1] = thread
end
function init(args)
  math.randomseed(tid * 7919 + os.time())
end
function sentence(k)
  local t = {}
  for i = 1, k do t[#t + 1] = words[math.random(#words)] end
  return table.concat(t, " ")
end
function headers()
  n = n + 1
  return {["X-API-Key"] = "bench-key", ["Content-Type"] = "application/json",
          ["X-Agent-ID"] = "bench-" .. tid .. "-" .. (n % 50000)}
end
function recall_req(q)
  return wrk.format("POST", "/api/v1/recall", headers(),
    '{"query":"' .. q .. '","namespace":"bench-main","limit":10,"mode":"hybrid","agent_id":"bench"}')
end
function commit_req(ns)
  local c = "episode " .. tid .. "-" .. n .. ": decided " .. sentence(6) .. " because " .. sentence(6) ..
            " on port " .. math.random(1000, 65000)
  return wrk.format("POST", "/api/v1/commit", headers(),
    '{"agent_id":"bench","namespace":"' .. ns .. '","content":"' .. c .. '"}')
end
got = 0
function response(status, hdrs, body)
  statuses[status] = (statuses[status] or 0) + 1
  got = got + 1
  if max_requests and got >= max_requests then wrk.thread:stop() end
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
mk recall_miss <<'LUA'
request = function() return recall_req("which " .. sentence(3) .. " q" .. tid .. "-" .. n) end
LUA
mk recall_hit <<'LUA'
request = function() return recall_req("which port does the staging redis listen on") end
LUA
mk commit <<'LUA'
request = function() return commit_req("commit-bench") end
LUA
mk mixed <<'LUA'
commit_share = tonumber(os.getenv("COMMIT_SHARE") or "0.25")
request = function()
  if math.random() < commit_share then return commit_req("mixed-bench") end
  if math.random() < 0.5 then return recall_req("which port does the staging redis listen on") end
  return recall_req("which " .. sentence(3) .. " q" .. tid .. "-" .. n)
end
LUA
mk distill <<'LUA'
max_requests = tonumber(os.getenv("PER_THREAD"))
request = function() return commit_req("distill-bench") end
LUA

q() { sqlite3 -cmd '.timeout 5000' "$WORK/tamri.db" "$1"; }
stored() { echo "$(q 'SELECT count(*) FROM memories') memories, $(q 'SELECT count(*) FROM episodes') episodes"; }
# "<model calls so far> <episodes waiting in the queue>"
used() { curl -fs -H "X-API-Key: $KEY" -H "X-Agent-ID: bench-poll-$RANDOM" "$URL/api/v1/distill/status" |
         python3 -c 'import json,sys; j=json.load(sys.stdin); print(j["daily_used"], j["queue_len"])'; }

if phase distill; then
echo
echo "== distillation end to end: $EPISODES commits (4 clients) until their memories are stored (load $(la))"
read -r used0 _ <<<"$(used)"
t0=$(date +%s.%N)
# wrk runs for its whole -d even when every thread has stopped: it goes to the background and the
# times come from polling the store and the engine's counter.
PER_THREAD=$((EPISODES / 4)) wrk -t4 -c4 -d30s -s "$WORK/distill.lua" "$URL" >"$WORK/distill.wrk" &
WRK=$!
t_commit=""; last=-1; t_last=$t0; d=0
for _ in $(seq 1 3000); do   # up to about 300 s
  committed=$(q "SELECT count(*) FROM episodes WHERE namespace='distill-bench'")
  now=$(date +%s.%N)
  [ -z "$t_commit" ] && [ "$committed" -ge "$EPISODES" ] && t_commit=$now
  read -r u queued <<<"$(used)"
  d=$((u - used0))
  c=$(q "SELECT count(*) FROM memories WHERE namespace='distill-bench' AND category='distilled'")
  now=$(date +%s.%N)
  [ "$c" != "$last" ] && { last=$c; t_last=$now; }
  # Done when every committed episode went through the model except a partial batch (fewer than
  # batch_size) that waits for the engine's batch timeout, and no memory arrived for 1 s.
  if [ -n "$t_commit" ] && [ $((d + queued)) -ge "$committed" ] && python3 -c "import sys; sys.exit(0 if $now - $t_last > 1.0 else 1)"; then break; fi
  sleep 0.05
done
wait "$WRK" || true
grep -E 'requests in|statuses' "$WORK/distill.wrk"
mems=$(q "SELECT count(*) FROM memories WHERE namespace='distill-bench' AND category='distilled'")
python3 - "$t0" "$t_commit" "$t_last" "$committed" "$d" "$queued" "$mems" <<'PY'
import sys
t0, tc, tl = map(float, sys.argv[1:4]); n, d, queued, mems = map(int, sys.argv[4:8])
print(f"episodes committed {n}, distilled (model calls) {d}, left in a partial batch {queued}, "
      f"distilled memories stored {mems}")
print(f"commits done at {tc - t0:.2f} s; last distilled memory stored at {tl - t0:.2f} s: "
      f"{d / (tl - t0):.1f} episodes/s end to end")
PY
last_ep=$(q "SELECT content FROM memories WHERE namespace='distill-bench' AND category='distilled' ORDER BY rowid DESC LIMIT 1")
curl -fs -H "X-API-Key: $KEY" -H "X-Agent-ID: bench-check" -H 'Content-Type: application/json' \
  -d "{\"query\":\"$(echo "$last_ep" | head -c 80 | tr -d '"\\')\",\"namespace\":\"distill-bench\",\"limit\":3}" \
  "$URL/api/v1/recall" | python3 -c 'import json,sys; r=json.load(sys.stdin); print("recall of the last distilled memory: count", r["count"], "top category", (r["results"] or [{}])[0].get("category"))'

fi
if phase recall; then
echo
echo "== recall, cache missed (a new query each request), 1 client, 20 s (load $(la))"
wrk -t1 -c1 -d20s --latency -s "$WORK/recall_miss.lua" "$URL" | grep -E '50%|90%|99%|requests in|Requests/sec|statuses'
echo "== recall, cache hit (one query), 1 client, 10 s (load $(la))"
wrk -t1 -c1 -d10s --latency -s "$WORK/recall_hit.lua" "$URL" | grep -E '50%|90%|99%|requests in|Requests/sec|statuses'
echo "== recall, cache missed, 8 clients, 15 s (load $(la))"
wrk -t2 -c8 -d15s --latency -s "$WORK/recall_miss.lua" "$URL" | grep -E '50%|90%|99%|requests in|Requests/sec|statuses'

fi
if phase commit; then
echo
echo "== commit, 8 clients, ${COMMIT_SECS:-20} s (load $(la))"
cpu0=$(cpu_ticks)
wrk -t2 -c8 -d${COMMIT_SECS:-20}s --latency -s "$WORK/commit.lua" "$URL" | tee "$WORK/commit.out" |
  grep -E '50%|99%|requests in|Requests/sec|statuses'
n=$(awk '/requests in/{print $1}' "$WORK/commit.out")
echo "tamrid CPU per commit: $(( ($(cpu_ticks) - cpu0) * 1000000 / $(getconf CLK_TCK) / n )) µs (load $(la))"

fi
if phase mixed; then
echo
echo "== mixed load: 32 clients, ${LOAD_SECS} s, commits ${COMMIT_SHARE:-0.25} of requests, the rest half cached, half new recalls"
echo "RSS before warm-up: $(rss)"
wrk -t2 -c32 -d10s -s "$WORK/mixed.lua" "$URL" | grep -E 'requests in|statuses'
echo "RSS after 10 s warm-up: $(rss) (load $(la)); stored: $(stored)"
( for i in $(seq 1 $((LOAD_SECS / 10))); do sleep 10; echo "  t=$((i * 10))s RSS $(rss) load $(la)"; done ) &
SAMPLER=$!
wrk -t2 -c32 -d"${LOAD_SECS}s" --latency -s "$WORK/mixed.lua" "$URL" |
  grep -E '50%|99%|requests in|Requests/sec|Socket errors|statuses'
wait "$SAMPLER" 2>/dev/null || true
echo "RSS after the run: $(rss); stored: $(stored)"
fi
echo
echo "== observed latencies (/metrics): count and mean per series"
curl -fs "$URL/metrics" | python3 -c '
import re, sys
series = {}
for line in sys.stdin:
    m = re.match(r"(tamri_(?:http_request|model_call|store_search)_duration_seconds)_(sum|count)(\{.*\})? (\S+)", line)
    if m: series.setdefault((m[1], m[3] or ""), {})[m[2]] = float(m[4])
for (name, labels), v in sorted(series.items()):
    n, total = v.get("count", 0), v.get("sum", 0)
    if n: print(f"  {name}{labels}: {n:.0f}, mean {1000 * total / n:.2f} ms")
'
kill -0 "$TAMRID" && echo "tamrid still running" || { echo "tamrid DIED; its last lines:"; tail -20 "$WORK/tamrid.err"; }
echo "errors logged by tamrid: $(grep -ci 'error\|fail' "$WORK/tamrid.err" || true) lines; first ones:"
grep -i 'error\|fail' "$WORK/tamrid.err" | sort | uniq -c | sort -rn | head -5 || true
echo "consolidation runs during the script (maintenance work that competes with the phases):"
grep -h '\[sidecar\] consolidation\|\[consolidation\]' "$WORK/tamrid.err" "$WORK/sidecar.log" 2>/dev/null |
  sort | tail -40 || true
echo "the store's index lines:"
grep '\[store\] 向量索引' "$WORK/tamrid.err" || true
echo "load average at end: $(la)"
