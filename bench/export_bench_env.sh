# Sourced by the export benchmarks: a private home for the application under test, its clean-up,
# and the generated workspace file they import.
#   source bench/export_bench_env.sh NAME [BUILD_DIR]   sets here, build, drelva, work and app
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${2:-$here/build-rel}"
drelva="$build/drelva"
work="$(mktemp -d "/tmp/drelva-$1-XXXXXX")"
app=""
cleanup() {
  if [ -n "$app" ]; then kill "$app" 2>/dev/null || true; wait "$app" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" DRELVA_PORT=0
mkdir -p "$HOME"

# `start_app`: the application in the background (its output to app.log), once it answers.
start_app() {
  "$drelva" >>"$work/app.log" 2>&1 &
  app=$!
  for _ in $(seq 100); do
    "$drelva" invoke list_workspaces >/dev/null 2>&1 && return
    sleep 0.1
  done
  echo "drelva did not start"; exit 1
}

# `write_bench_workspace FILE FOLDERS`: an export file of FOLDERS folders of 50 pages, each page
# like the exchange benchmark's: rich text (a 2 KB text and its document), code, table, website.
write_bench_workspace() {
  python3 - "$1" "$2" <<'PY'
import json, sys
text = ("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod. " * 40)[:2048]
node = {"detail": 0, "format": 0, "mode": "normal", "style": "", "text": text, "type": "text", "version": 1}
doc = {"root": {"children": [{"children": [node], "direction": None, "format": "", "indent": 0, "type": "paragraph",
                              "version": 1, "textFormat": 0, "textStyle": ""}],
                "direction": None, "format": "", "indent": 0, "type": "root", "version": 1}}
def widgets():
    return [{"name": "richtext", "widget_type": "richtext", "text": {"content": text, "content_json": doc}},
            {"name": "code", "widget_type": "code", "data": {"language": "cpp", "code": "int main() { return 0; }\n"}},
            {"name": "table", "widget_type": "table",
             "data": {"columns": ["a", "b", "c"], "rows": [["1", "2", "3"], ["4", "5", "6"], ["7", "8", "9"]]}},
            {"name": "website", "widget_type": "website",
             "data": {"url": "https://example.org/", "title": "Example", "screenshot": None}}]
folders = [{"name": f"Folder {f}", "pages": [{"name": f"Page {f * 50 + p}", "widgets": widgets()} for p in range(50)]}
           for f in range(int(sys.argv[2]))]
json.dump({"format": "drelva-workspace", "version": 1, "name": "Bench", "exported_at": "", "folders": folders},
          open(sys.argv[1], "w"))
PY
}
