#!/usr/bin/env python3
"""Ordinary requests while slow clients hold connections open.

    bench/slow_connections.py [path/to/drelva]      (default: build-rel/drelva)

Runs the application with a descriptor limit of 1,024 (prlimit), holds SLOW (2,000) connections
that each sent a partial head and add one byte now and then (a closed one is opened again), and
times REQUESTS (1,000) ordinary requests on fresh connections meanwhile.
Goal: every ordinary request answers, p99 under 100 ms.
"""
import os
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SLOW = int(os.environ.get("SLOW", "2000"))
REQUESTS = int(os.environ.get("REQUESTS", "1000"))
NOFILE = int(os.environ.get("NOFILE", "1024"))


def start_app(binary, home):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "DRELVA_PORT": "0",
        "DRELVA_TOKEN_SECRET": "bench-token-secret",
        "API_KEY_ENC_SECRET": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
    }
    proc = subprocess.Popen(["prlimit", f"--nofile={NOFILE}:{NOFILE}", binary], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    prefix = "Drelva is serving http://127.0.0.1:"
    for line in proc.stderr:
        if line.startswith(prefix):
            threading.Thread(target=lambda: proc.stderr.read(), daemon=True).start()
            return proc, int(line[len(prefix):].split(" ")[0])
    raise SystemExit("the application did not start")


def trickle(port, partial, stop, counts):
    """Keeps SLOW connections open, each with a partial head and a byte now and then."""
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> whether its partial head went out

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        sel.register(s, selectors.EVENT_READ)
        conns[s] = False

    while not stop.is_set():
        while len(conns) < SLOW and not stop.is_set():
            open_one()
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                if s.recv(4096) == b"":
                    raise OSError
            except BlockingIOError:
                continue
            except OSError:
                pass
            sel.unregister(s)
            conns.pop(s, None)
            s.close()
            counts["closed"] += 1
        for s in list(conns):
            try:
                s.send(b"X" if conns[s] else partial)
                conns[s] = True
            except BlockingIOError:
                pass
            except OSError:
                sel.unregister(s)
                conns.pop(s, None)
                s.close()
                counts["closed"] += 1
        counts["open"] = len(conns)
        time.sleep(0.5)
    for s in conns:
        s.close()


def ordinary(port):
    head = f"GET /api/auth/google/config HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    t0 = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(head)
        got = b""
        while True:
            b = s.recv(4096)
            if not b:
                break
            got += b
    ms = (time.perf_counter() - t0) * 1000
    return got.startswith(b"HTTP/1.1 200"), ms


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build-rel/drelva"
    if not shutil.which("prlimit"):
        raise SystemExit("prlimit (util-linux) is missing")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, SLOW + 1024)), hard))
    home = tempfile.mkdtemp(prefix="drelva-bench-")
    proc, port = start_app(binary, home)
    stop = threading.Event()
    counts = {"open": 0, "closed": 0}
    partial = f"GET /api/auth/google/config HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode()
    t = threading.Thread(target=trickle, args=(port, partial, stop, counts), daemon=True)
    t.start()
    try:
        deadline = time.time() + 30
        while counts["open"] < SLOW and time.time() < deadline:
            time.sleep(0.1)
        ok, times = 0, []
        for _ in range(REQUESTS):
            good, ms = ordinary(port)
            ok += good
            times.append(ms)
            time.sleep(0.005)
        times.sort()
        p50 = times[len(times) // 2]
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
        print(f"slow connections held: {counts['open']} (closed by the server and reopened: {counts['closed']})")
        print(f"ordinary requests: {ok}/{REQUESTS} answered 200; p50 {p50:.2f} ms, p99 {p99:.2f} ms, max {times[-1]:.2f} ms")
        good = ok == REQUESTS and p99 < 100
        print("goal met" if good else "goal missed")
        return 0 if good else 1
    finally:
        stop.set()
        t.join(timeout=5)
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
