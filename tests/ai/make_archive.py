#!/usr/bin/env python3
"""Writes a tar archive from a JSON list of entries (name, type file/dir/symlink, content or
target, mode) to OUT, compressed with zstd (.tar.zst) or gzip (.tgz) by OUT's ending. Names are
taken as given, so tests can build hostile archives ("../x", "/abs")."""
import gzip
import io
import json
import subprocess
import sys
import tarfile

entries = json.loads(sys.argv[1])
out = sys.argv[2]
raw = io.BytesIO()
with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
    for e in entries:
        info = tarfile.TarInfo(e["name"])
        info.mode = e.get("mode", 0o644)
        kind = e.get("type", "file")
        if kind == "dir":
            info.type = tarfile.DIRTYPE
            tar.addfile(info)
        elif kind == "symlink":
            info.type = tarfile.SYMTYPE
            info.linkname = e["target"]
            tar.addfile(info)
        else:
            data = e.get("content", "").encode()
            if "source" in e:
                data = open(e["source"], "rb").read()
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
data = raw.getvalue()
if out.endswith(".zst"):
    data = subprocess.run(["zstd", "-q", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout
else:
    data = gzip.compress(data)
with open(out, "wb") as f:
    f.write(data)
