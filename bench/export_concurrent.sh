#!/usr/bin/env bash
# What concurrent exports of a 4,000-page workspace (a 29 MB file) cost the running application
# in memory: the growth of its peak resident size (VmHWM, reset through clear_refs) over its
# size before, each step in a freshly started application, for one export, for 16 `drelva
# invoke export_workspace --out` at once, and for 16 export calls whose clients read nothing for
# 3 s. Goal: 16 at once grow the process by at most 4x one export's file.
#   bench/export_concurrent.sh [BUILD_DIR]     (default build-rel; needs python3, Linux)
set -euo pipefail
source "$(dirname "$0")/export_bench_env.sh" export-concurrent "${1:-}"
clients=16
write_bench_workspace "$work/in.json" 80

stop_app() { kill "$app"; wait "$app" || true; app=""; }
start_app
"$drelva" invoke import_workspace --arg-file "text=$work/in.json" >/dev/null
"$drelva" invoke export_workspace --out "$work/warm.json"
size=$(stat -c %s "$work/warm.json")
stop_app

kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$app/status"; }
# `growth VAR STEP...`: runs the step in a freshly started application (no export has run in
# it yet) and sets VAR to the growth of its peak over its resident size before, in bytes.
growth() {
  local into="$1" before
  shift
  start_app
  sleep 1
  echo 5 >"/proc/$app/clear_refs"
  before=$(kib VmRSS)
  "$@"
  printf -v "$into" '%d' $(( ($(kib VmHWM) - before) * 1024 ))
  stop_app
}
one() { "$drelva" invoke export_workspace --out "$work/one.json"; }
many() {
  local pids=()
  for i in $(seq "$clients"); do
    "$drelva" invoke export_workspace --out "$work/many-$i.json" &
    pids+=("$!")
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
}
unread() {
  python3 - "$XDG_DATA_HOME/com.drelva.app/run/commands.sock" "$clients" "$size" <<'PY'
# Sends every call first, reads none for 3 s, then reads them all as they come.
import selectors, socket, sys, time
path, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
calls = {}
for _ in range(count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(b'{"command":"export_workspace","args":{}}\n')
    calls[s] = 0
time.sleep(3)
sel = selectors.DefaultSelector()
for s in calls:
    sel.register(s, selectors.EVENT_READ)
open_calls = len(calls)
while open_calls:
    for key, _ in sel.select():
        chunk = key.fileobj.recv(1 << 20)
        calls[key.fileobj] += len(chunk)
        if not chunk:
            sel.unregister(key.fileobj)
            open_calls -= 1
short = [got for got in calls.values() if got < size]
if short:
    sys.exit(f"{len(short)} replies were cut short")
PY
}

growth one_growth one
growth many_growth many
for i in $(seq "$clients"); do
  # Past the export time, the same bytes.
  cmp -s <(grep -v '"exported_at"' "$work/one.json") <(grep -v '"exported_at"' "$work/many-$i.json") ||
    { echo "export $i differs"; exit 1; }; done
growth unread_growth unread
python3 - "$size" "$one_growth" "$many_growth" "$unread_growth" "$clients" <<'PY'
import sys
size, one, many, unread, clients = (int(v) for v in sys.argv[1:])
mb = lambda b: f"{b / 1e6:.0f} MB"
print(f"export file {mb(size)}; growth of the process's peak over its size before:")
print(f"  one export:                         {mb(one):>8} ({one / size:.2f}x the file)")
print(f"  {clients} exports at once:                {mb(many):>8} ({many / size:.2f}x the file; goal at most 4x)")
print(f"  {clients} at once, unread for 3 s:        {mb(unread):>8} ({unread / size:.2f}x the file)")
PY
