#!/usr/bin/env bash
# Throughput of the hot data routes next to the router's 404 floor, on loopback with keep-alive
# (wrk), at 1, 4 and 16 connections, in one run:
#   bench/http_routes.sh [build-dir]      (default: build-rel; needs bench_http_server)
# The 404 is the cheapest answer the server gives, so each route's ratio to it shows the work the
# route adds. Beside it each route has a second floor, a static reply of the route's own size
# (GET /api/bench/static/BYTES): what sending those bytes costs without any work, which the 404
# does not show for a large reply. Goals at 16 connections (of the 404): own user record >= 0.6,
# page >= 0.4, folder tree (1,000 pages, kept reply) >= 0.3, page widgets (20 widgets) >= 0.2;
# throughput grows with connections.
# Rounds (ROUNDS, default 3) are interleaved so a busy machine hurts every route alike; medians.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-rel}
DURATION=${DURATION:-3s}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-"1 4 16"}

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 2; }
[ -x "$BUILD/bench_http_server" ] || { echo "build $BUILD/bench_http_server first"; exit 2; }

work=$(mktemp -d)
cleanup() {
  [ -n "${srv_pid:-}" ] && kill "$srv_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/in"
"$BUILD/bench_http_server" <"$work/in" >"$work/out" 2>"$work/err" &
srv_pid=$!
exec 3>"$work/in"
for _ in $(seq 1 400); do grep -q '^page=' "$work/out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/^port=//p' "$work/out")
token=$(sed -n 's/^token=//p' "$work/out")
user=$(sed -n 's/^user=//p' "$work/out")
page=$(sed -n 's/^page=//p' "$work/out")
[ -n "$page" ] || { echo "bench server did not start"; cat "$work/err"; exit 1; }

names=(floor404 own_user page tree widgets)
declare -A path=([floor404]=/api/no-such-route [own_user]=/api/users/$user [page]=/api/pages/$page
                 [tree]=/api/folders/tree [widgets]=/api/pages/$page/widgets)
auth="Authorization: Bearer $token"
declare -A size
for n in "${names[@]}"; do
  read -r code bytes < <(curl -s -o /dev/null -w '%{http_code} %{size_download}\n' -H "$auth" "http://127.0.0.1:$port${path[$n]}")
  size[$n]=$bytes
  echo "$n ${path[$n]} -> $code, $bytes bytes" >&2
done
# The static floor of each route, measured in the same rounds.
for n in own_user page tree widgets; do
  names+=("static_$n")
  path[static_$n]=/api/bench/static/${size[$n]}
done

declare -A samples
for r in $(seq 1 "$ROUNDS"); do
  for c in $CONNS; do
    t=$(( c < 2 ? 1 : 2 ))
    for n in "${names[@]}"; do
      rps=$(wrk -t"$t" -c"$c" -d"$DURATION" -H "$auth" "http://127.0.0.1:$port${path[$n]}" | awk '/Requests\/sec/ {print $2}')
      samples[$n.$c]="${samples[$n.$c]:-} $rps"
    done
  done
done
median() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR%2)? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

declare -A goal=([own_user]=0.6 [page]=0.4 [tree]=0.3 [widgets]=0.2)
last=$(awk '{print $NF}' <<<"$CONNS")
ratio() { awk -v a="$(median "${samples[$1.$last]}")" -v b="$(median "${samples[$2.$last]}")" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-16s' route; for c in $CONNS; do printf '%16s' "c=$c req/s"; done
printf '%10s %10s %s\n' "/404@$last" "/static@$last" "goal (/404)"
for n in "${names[@]}"; do
  printf '%-16s' "$n"
  for c in $CONNS; do m=$(median "${samples[$n.$c]}"); printf '%16.0f' "$m"; done
  r404=$(ratio "$n" floor404)
  if [ -z "${goal[$n]:-}" ]; then printf '%10s\n' "$r404"; continue; fi
  verdict=$(awk -v r="$r404" -v g="${goal[$n]}" 'BEGIN { print (r >= g) ? "meets" : "MISSES" }')
  printf '%10s %10s %s %s\n' "$r404" "$(ratio "$n" "static_$n")" "${goal[$n]}" "$verdict"
done
exec 3>&-
