#!/usr/bin/env bash
# Installs the pinned provider SDK oracles (node_modules under tests/oracle/ai-sdks).
set -euo pipefail
cd "$(dirname "$0")/../../tests/oracle/ai-sdks"
if ! command -v npm >/dev/null 2>&1; then
  echo "ai-sdks oracle: npm not found, oracle tests will be skipped"
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
