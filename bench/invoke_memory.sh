#!/usr/bin/env bash
# The peak memory (maximum resident set) of `drelva invoke` for an export of about 200 MB, on
# each way `invoke` itself takes the result: printed (`> FILE`), `--out /dev/stdout > FILE`, and
# `--out NAME` for a name that isn't UTF-8 (written by `invoke` through a temporary sibling),
# and printed into a pipe read only later (what the output has not taken waits in `invoke`).
# With a plain `--out FILE` the application writes the file and `invoke` holds nothing, so it is
# not measured. Goal: each peak at most 1.5 times the export's size.
#   bench/invoke_memory.sh [BUILD_DIR] [MB]     (default build-rel, 200; needs python3)
set -euo pipefail
source "$(dirname "$0")/export_bench_env.sh" invoke-memory "${1:-}"
megabytes="${2:-200}"

# Pages of one text widget of a megabyte each: prose in lines, with quotes and non-ASCII, so
# the reply escapes as real texts do.
python3 - "$work/in.json" "$megabytes" <<'PY'
import json, sys
line = 'Lorem ipsum "dolor" sit amet, café – consectetur adipiscing elit, sed do eiusmod.\n'
text = (line * (1024 * 1024 // len(line.encode()) + 1))[: 1024 * 1024 - 200]
pages = [{"name": f"Page {p}", "widgets": [{"name": "Note", "widget_type": "text", "text": {"content": text}}]}
         for p in range(int(sys.argv[2]))]
json.dump({"format": "drelva-workspace", "version": 1, "name": "Bench", "exported_at": "",
           "folders": [{"name": "Shelf", "pages": pages}]}, open(sys.argv[1], "w"))
PY

start_app
"$drelva" invoke import_workspace --arg-file "text=$work/in.json" >/dev/null
rm "$work/in.json"

# `peak OUTPUT COMMAND...`: runs COMMAND with its standard output to OUTPUT and prints its
# maximum resident set in KiB. OUTPUT "pager" is a pipe read only after a pause, as a pager
# reads, long after the channel has sent the whole reply.
peak() {
  python3 - "$@" <<'PY'
import os, shutil, subprocess, sys, time
if sys.argv[1] == "pager":
    child = subprocess.Popen(sys.argv[2:], stdout=subprocess.PIPE)
    time.sleep(10)
    with open(os.devnull, "wb") as sink:
        shutil.copyfileobj(child.stdout, sink)
    _, status, usage = os.wait4(child.pid, 0)
else:
    with open(sys.argv[1], "wb") as out:
        child = subprocess.Popen(sys.argv[2:], stdout=out)
    _, status, usage = os.wait4(child.pid, 0)
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit(f"{sys.argv[2:]} failed")
print(usage.ru_maxrss)
PY
}

"$drelva" invoke export_workspace --out "$work/export.json"
size=$(stat -c %s "$work/export.json")
awk -v size="$size" 'BEGIN { printf "export: %d bytes (%.1f MiB)\n", size, size / 1048576 }'
report() {
  python3 -c "import sys; kib, size = int(sys.argv[2]), int(sys.argv[3]); \
print(f'{sys.argv[1]:<34} peak {kib / 1024:7.1f} MiB = {kib * 1024 / size:.2f} x the export (goal at most 1.5)')" \
    "$1" "$2" "$size"
}
report "invoke export_workspace > FILE" "$(peak "$work/printed.json" "$drelva" invoke export_workspace)"
rm -f "$work/printed.json"
report "invoke export_workspace | pager" "$(peak pager "$drelva" invoke export_workspace)"
report "--out /dev/stdout > FILE" "$(peak "$work/stdout.json" "$drelva" invoke export_workspace --out /dev/stdout)"
rm -f "$work/stdout.json"
name=$(printf 'caf\xe9.json')
report "--out NAME (not UTF-8)" "$(peak /dev/null "$drelva" invoke export_workspace --out "$work/$name")"
