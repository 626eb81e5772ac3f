#!/usr/bin/env python3
"""A stand-in for the `ollama` server: `serve` binds $OLLAMA_HOST and speaks the parts of the
Ollama HTTP API the application uses. It records how it was started in $FAKE_OLLAMA_INFO (one JSON
line per start) and, with FAKE_OLLAMA_NO_BIND=1, never binds its port."""
import json
import os
import subprocess
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODELS = {"llama3.2:3b": 2019393189, "tiny:latest": 1234}
PULL_LINES = int(os.environ.get("FAKE_OLLAMA_PULL_LINES", "0"))
runners = []


def record(entry):
    path = os.environ.get("FAKE_OLLAMA_INFO")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(n) if n else b""
        return json.loads(raw) if raw else {}

    def reply(self, status, obj=None, raw=None):
        data = raw if raw is not None else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/api/tags":
            self.reply(200, {"models": [{"name": n, "size": s, "digest": "x"} for n, s in MODELS.items()]})
        else:
            self.reply(404, {"error": "not found"})

    def do_DELETE(self):
        if self.path == "/api/delete":
            name = self.body().get("name")
            if name in MODELS:
                del MODELS[name]
                self.reply(200, raw=b"")
            else:
                self.reply(404, {"error": f"model '{name}' not found"})
        else:
            self.reply(404, {"error": "not found"})

    def do_POST(self):
        req = self.body()
        record({"request": self.path, "body": req})
        if self.path == "/api/generate":
            if req.get("model") not in MODELS:
                self.reply(404, {"error": f"model '{req.get('model')}' not found, try pulling it first"})
                return
            runners.append(subprocess.Popen(["sleep", "1000"]))
            record({"runner": runners[-1].pid})
            self.reply(200, {"model": req["model"], "done": True, "response": ""})
        elif self.path == "/api/chat":
            if req.get("model") == "broken":
                self.reply(500, {"error": "runner crashed"})
                return
            last = req["messages"][-1]["content"] if req.get("messages") else ""
            self.reply(200, {"model": req.get("model"), "message": {"role": "assistant", "content": "echo: " + last}, "done": True})
        elif self.path == "/api/pull":
            name = req.get("name")
            self.send_response(200)
            self.send_header("content-type", "application/x-ndjson")
            self.send_header("transfer-encoding", "chunked")
            self.end_headers()

            def chunk(data):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()

            if PULL_LINES:
                line = json.dumps({"status": "pulling x", "completed": 1, "total": PULL_LINES}).encode() + b"\n"
                batch = line * 1000
                for _ in range(PULL_LINES // 1000):
                    chunk(batch)
            elif name in MODELS or name == "new:model":
                MODELS.setdefault(name, 99)
                # two events in one piece, then a line split across two pieces, then one without completed
                chunk(b'{"status":"pulling manifest"}\n{"status":"downloading","completed":10,"total":100}\n')
                chunk(b'{"status":"downloading","comp')
                chunk(b'leted":60,"total":100}\n')
                chunk(b'{"status":"verifying sha256 digest"}\n')
                chunk(b'{"status":"success"}\n')
            else:
                chunk(b'{"status":"pulling manifest"}\n')
                chunk(json.dumps({"error": "pull model manifest: file does not exist"}).encode() + b"\n")
            chunk(b"")
        else:
            self.reply(404, {"error": "not found"})


def main():
    if sys.argv[1:] != ["serve"]:
        print("usage: ollama serve", file=sys.stderr)
        return 2
    record({"pid": os.getpid(), "pgid": os.getpgid(0), "argv": sys.argv, "cwd": os.getcwd(),
            "env": {k: v for k, v in os.environ.items()}})
    if os.environ.get("FAKE_OLLAMA_NO_BIND") == "1":
        while True:
            time.sleep(60)
    host, port = os.environ["OLLAMA_HOST"].rsplit(":", 1)
    ThreadingHTTPServer((host, int(port)), Handler).serve_forever()


if __name__ == "__main__":
    sys.exit(main())
