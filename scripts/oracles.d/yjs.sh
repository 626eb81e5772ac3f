#!/usr/bin/env bash
# Installs the pinned yjs test oracle (node_modules under tests/oracle/yjs).
set -euo pipefail
cd "$(dirname "$0")/../../tests/oracle/yjs"
if ! command -v npm >/dev/null 2>&1; then
  echo "yjs oracle: npm not found, oracle tests will be skipped"
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
