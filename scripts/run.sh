#!/usr/bin/env bash
# Builds an optimised tamrid and runs it on PORT (default 7821) with its data under ./data.
#
#   scripts/run.sh                 # API_KEY from the environment, else ./data/api_key
#   PORT=8080 scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/install-deps.sh

BUILD=build/release
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMRI_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

DATA="$ROOT/data"
mkdir -p "$DATA"
chmod 700 "$DATA"

# The shared API key: from the environment, else generated once and kept in ./data/api_key.
if [ -z "${API_KEY:-}" ]; then
  if [ ! -s "$DATA/api_key" ]; then
    (umask 077 && od -An -N32 -tx1 /dev/urandom | tr -d ' \n' > "$DATA/api_key")
  fi
  chmod 600 "$DATA/api_key"
  API_KEY=$(cat "$DATA/api_key")
  echo "API key (from $DATA/api_key): $API_KEY"
else
  echo "API key: taken from the environment"
fi
export API_KEY

export PORT="${PORT:-7821}"
export STORAGE_BACKEND="${STORAGE_BACKEND:-sqlite}"
export SQLITE_PATH="${SQLITE_PATH:-$DATA/tamri.db}"
export GRAPH_PATH="${GRAPH_PATH:-$DATA/graph.db}"
export TAMRI_BACKUP_DIR="${TAMRI_BACKUP_DIR:-$DATA/backups}"
# The web UI: its page at "/" and its scripts and styles under "/static/" (both open without
# the key; the page asks for the key and sends it with each API call).
export TAMRI_WEB_UI_ROOT="${TAMRI_WEB_UI_ROOT:-$ROOT/web-ui}"
export STATIC_DIR="${STATIC_DIR:-$ROOT/web-ui/static}"

# ---- local model server (tamri-models) -------------------------------------------------------
# Started here in the background before tamrid, and pointed at through VLLM_ENDPOINT,
# RERANK_ENDPOINT and LLM_ENDPOINT.
# A lexical stand-in so the service works offline; set VLLM_ENDPOINT (and LLM_ENDPOINT) to real
# model servers to skip it (see src/models/README.md).
MODELS_URL="http://127.0.0.1:8000"
if [ -z "${VLLM_ENDPOINT:-}" ] || [ "$VLLM_ENDPOINT" = "$MODELS_URL/v1/embeddings" ]; then
  "$BUILD/bin/tamri-models" --host 127.0.0.1 --port 8000 &
  MODELS_PID=$!
  models_up=0
  for _ in $(seq 1 100); do  # up to 10 s
    if ! kill -0 "$MODELS_PID" 2>/dev/null; then break; fi
    if (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null; then models_up=1; break; fi
    sleep 0.1
  done
  if [ "$models_up" = 1 ]; then
    # Stop tamri-models once tamrid (this shell's pid after the exec below) has exited.
    (trap '' INT; while kill -0 $$ 2>/dev/null; do sleep 1; done; kill "$MODELS_PID" 2>/dev/null) &
    export RERANK_ENDPOINT="${RERANK_ENDPOINT:-$MODELS_URL/v1/rerank}"
    export LLM_ENDPOINT="${LLM_ENDPOINT:-$MODELS_URL/v1/chat/completions}"
    export LLM_API_ENDPOINT="${LLM_API_ENDPOINT:-$MODELS_URL/v1/chat/completions}"
    echo "tamri-models on $MODELS_URL (lexical stand-in models)"
  else
    echo "warning: tamri-models did not start on $MODELS_URL (port in use?); tamrid uses whatever answers there" >&2
    kill "$MODELS_PID" 2>/dev/null || true
  fi
fi
# ---- end of local model server ----------------------------------------------------------------

# ---- vector sidecar (tamri-sidecar), when STORAGE_BACKEND=lancedb --------------------------------
if [ "$STORAGE_BACKEND" = "lancedb" ]; then
  export LANCEDB_SOCKET="${LANCEDB_SOCKET:-$DATA/sidecar.sock}"
  "$BUILD/bin/tamri-sidecar" --socket "$LANCEDB_SOCKET" --data "$DATA/sidecar" &
  SIDECAR_PID=$!
  sidecar_up=0
  for _ in $(seq 1 100); do  # up to 10 s
    if ! kill -0 "$SIDECAR_PID" 2>/dev/null; then break; fi
    if [ -S "$LANCEDB_SOCKET" ]; then sidecar_up=1; break; fi
    sleep 0.1
  done
  if [ "$sidecar_up" != 1 ]; then
    echo "error: tamri-sidecar did not start on $LANCEDB_SOCKET" >&2
    kill "$SIDECAR_PID" 2>/dev/null || true
    exit 1
  fi
  # Stop tamri-sidecar once tamrid (this shell's pid after the exec below) has exited.
  (trap '' INT; while kill -0 $$ 2>/dev/null; do sleep 1; done; kill "$SIDECAR_PID" 2>/dev/null) &
  echo "tamri-sidecar on $LANCEDB_SOCKET (rows in $DATA/sidecar)"
fi
# ---- end of vector sidecar --------------------------------------------------------------------

echo "tamrid on http://127.0.0.1:$PORT (data in $DATA); web UI at http://127.0.0.1:$PORT/"
exec "$BUILD/bin/tamrid"
