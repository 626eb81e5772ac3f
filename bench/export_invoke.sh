#!/usr/bin/env bash
# `drelva invoke export_workspace --out FILE` on a 1,000-page workspace (10 MB file), the whole
# command with its channel (the application writes the file itself), beside Python's pretty
# printer on the same file: `python3 -m json.tool FILE` as a command, and `json.dumps(indent=2)`
# alone on the content already in memory. Rounds alternate the three; medians are compared.
# Goal: at most 0.3 of json.tool; the ratio to json.dumps alone is printed beside it.
#   bench/export_invoke.sh [BUILD_DIR]     (default build-rel; needs python3)
set -euo pipefail
source "$(dirname "$0")/export_bench_env.sh" export-invoke "${1:-}"
rounds=5
write_bench_workspace "$work/in.json" 20

start_app
"$drelva" invoke import_workspace --arg-file "text=$work/in.json" >/dev/null

ms_now() { date +%s%N; }
ours=()
tool_ms=()
python_ms=()
for _ in $(seq "$rounds"); do
  start=$(ms_now)
  "$drelva" invoke export_workspace --out "$work/out.json"
  end=$(ms_now)
  ours+=("$(( (end - start) / 1000000 ))")
  start=$(ms_now)
  python3 -m json.tool "$work/out.json" >"$work/tool.json"
  end=$(ms_now)
  tool_ms+=("$(( (end - start) / 1000000 ))")
  python_ms+=("$(python3 -c '
import json, sys, time
value = json.loads(open(sys.argv[1], encoding="utf-8").read())
start = time.perf_counter()
json.dumps(value, indent=2, ensure_ascii=False)
print(round((time.perf_counter() - start) * 1000))' "$work/out.json")")
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
o=$(median "${ours[@]}")
t=$(median "${tool_ms[@]}")
p=$(median "${python_ms[@]}")
size=$(stat -c %s "$work/out.json")
printf 'export through drelva invoke --out (%d bytes): %d ms\n' "$size" "$o"
printf 'python3 -m json.tool on the file: %d ms; python json.dumps(indent=2) alone: %d ms\n' "$t" "$p"
python3 -c "import sys; o, t, p = map(int, sys.argv[1:]); print(f'ratio to json.tool {o / t:.2f} (goal at most 0.3), to json.dumps alone {o / p:.2f}')" "$o" "$t" "$p"
