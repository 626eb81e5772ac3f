#!/usr/bin/env bash
# Installs the pinned Ollama client oracle (node_modules under tests/oracle/ollama).
set -euo pipefail
cd "$(dirname "$0")/../../tests/oracle/ollama"
if ! command -v npm >/dev/null 2>&1; then
  echo "ollama oracle: npm not found, oracle tests will be skipped"
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
