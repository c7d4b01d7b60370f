#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the service need. A quick no-op when
# everything is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libssl-dev
  libspdlog-dev libfmt-dev libutf8proc-dev
  googletest libgmock-dev libbenchmark-dev libgtest-dev
  libxxhash-dev redis-server curl wrk
  clang-16 libclang-rt-16-dev  # scripts/fuzz.sh: clang and its libFuzzer runtime
  nodejs  # tests/e2e/mcp_sdk: the MCP SDK and OpenAPI checks (npm below)
  chromium  # tests/e2e/web_ui: the web UI's browser journey (puppeteer-core drives it)
)

# The npm packages of the Node checks, pinned by their lock files, each in its own folder.
# puppeteer-core drives the system's chromium; nothing downloads a browser.
install_node_checks() {
  local root dir
  root="$(cd "$(dirname "$0")/.." && pwd)"
  for dir in "$root/tests/e2e/mcp_sdk" "$root/tests/e2e/web_ui"; do
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
      (cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
      touch "$dir/node_modules"
    fi
  done
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Debian ships npm on its own; some Node builds bring it along.
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  install_node_checks
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_node_checks
