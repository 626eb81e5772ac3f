#!/usr/bin/env python3
"""Writes a tar archive from a JSON list of entries to OUT, compressed with zstd (.tar.zst) or gzip
(.tgz) by OUT's ending. An entry: name, type (file, dir, symlink, hardlink, chardev, fifo),
content / source / target, mode. Names are taken as given, so tests can build hostile archives
("../x", "/abs"). Two entry options make broken archives: "truncate": true ends the archive half
way through that file's data; "zeros": N makes a file of N zero bytes (it must be the last entry),
compressed as repeated frames so a huge file costs a small archive and little time."""
import gzip
import io
import json
import subprocess
import sys
import tarfile

entries = json.loads(sys.argv[1])
out = sys.argv[2]
zstd = out.endswith(".zst")
CHUNK = 1 << 20


def compress(data):
    if zstd:
        return subprocess.run(["zstd", "-q", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout
    return gzip.compress(data)


raw = io.BytesIO()
zeros = 0
tar = tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT)
for e in entries:
    info = tarfile.TarInfo(e["name"])
    info.mode = e.get("mode", 0o644)
    kind = e.get("type", "file")
    if kind == "dir":
        info.type = tarfile.DIRTYPE
        tar.addfile(info)
    elif kind in ("symlink", "hardlink"):
        info.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
        info.linkname = e["target"]
        tar.addfile(info)
    elif kind in ("chardev", "fifo"):
        info.type = tarfile.CHRTYPE if kind == "chardev" else tarfile.FIFOTYPE
        info.devmajor, info.devminor = (1, 3) if kind == "chardev" else (0, 0)
        tar.addfile(info)
    elif "zeros" in e:
        info.size = e["zeros"]
        raw.write(info.tobuf(tarfile.GNU_FORMAT))
        # The data, its padding and the end-of-archive blocks are all zeros.
        zeros = info.size + (-info.size) % 512 + 1024
        break
    else:
        data = e.get("content", "").encode()
        if "source" in e:
            data = open(e["source"], "rb").read()
        info.size = len(data)
        if e.get("truncate"):
            raw.write(info.tobuf(tarfile.GNU_FORMAT) + data[: len(data) // 2])
            zeros = -1
            break
        tar.addfile(info, io.BytesIO(data))
if zeros == 0:
    tar.close()
pieces = [compress(raw.getvalue())]
if zeros > 0:
    frame = compress(bytes(CHUNK))
    pieces.append(frame * (zeros // CHUNK))
    if zeros % CHUNK:
        pieces.append(compress(bytes(zeros % CHUNK)))
with open(out, "wb") as f:
    for p in pieces:
        f.write(p)
