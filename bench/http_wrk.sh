#!/usr/bin/env bash
# HTTP load comparison and idle memory, on loopback with keep-alive (wrk).
#   bench/http_wrk.sh [build-dir]        (default: build-rel, built here when missing)
# Goals: the authenticated GET route reaches at least half the requests per second of the
# no-work route of the same server; a started application idles under 25 MB resident.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-rel}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-32}

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 2; }
if [ ! -x "$BUILD/bench_http_server" ] || [ ! -x "$BUILD/drelva" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRELVA_TESTS=OFF -DDRELVA_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target bench_http_server drelva
fi

work=$(mktemp -d)
cleanup() {
  [ -n "${srv_pid:-}" ] && kill "$srv_pid" 2>/dev/null || true
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The load server keeps running while its standard input (a fifo held open here) is open.
mkfifo "$work/in"
"$BUILD/bench_http_server" <"$work/in" >"$work/out" 2>"$work/err" &
srv_pid=$!
exec 3>"$work/in"
for _ in $(seq 1 200); do grep -q '^token=' "$work/out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/^port=//p' "$work/out")
token=$(sed -n 's/^token=//p' "$work/out")
[ -n "$port" ] || { echo "bench server did not start"; cat "$work/err"; exit 1; }

run() {  # name path [header]
  local out
  if [ -n "${3:-}" ]; then
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H "$3" "http://127.0.0.1:$port$2")
  else
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$port$2")
  fi
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-22s %12s req/s   p50 %-10s p99 %s\n' "$1" "$rps" "$p50" "$p99" >&2
  echo "$rps"
}

echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION, keep-alive, 127.0.0.1:$port" >&2
noop=$(run "no-work route" /api/bench/noop)
auth=$(run "authenticated route" /api/bench/auth "Authorization: Bearer $token")
ratio=$(awk -v a="$auth" -v n="$noop" 'BEGIN { printf "%.2f", a / n }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.5) ? "meets" : "MISSES" }')
echo "authenticated / no-work = $ratio (goal >= 0.50: $verdict)"
exec 3>&-

# Idle resident memory of the started application.
mkdir -p "$work/home" "$work/xdg-data" "$work/xdg-config"
HOME="$work/home" XDG_DATA_HOME="$work/xdg-data" XDG_CONFIG_HOME="$work/xdg-config" DRELVA_PORT=0 RUST_LOG=info \
  "$BUILD/drelva" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
for _ in $(seq 1 200); do grep -q 'listening on' "$work/app.out" "$work/app.err" 2>/dev/null && break; sleep 0.05; done
sleep 2
rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$app_pid/status")
rss_mb=$(awk -v k="$rss_kb" 'BEGIN { printf "%.1f", k / 1024 }')
verdict=$(awk -v k="$rss_kb" 'BEGIN { print (k < 25 * 1024) ? "meets" : "MISSES" }')
echo "idle resident memory: $rss_mb MB (goal < 25 MB: $verdict)"
