#!/usr/bin/env bash
# Installs the pinned MCP client oracle (node_modules under tests/oracle/mcp-sdk).
set -euo pipefail
cd "$(dirname "$0")/../../tests/oracle/mcp-sdk"
if ! command -v npm >/dev/null 2>&1; then
  echo "mcp-sdk oracle: npm not found, oracle tests will be skipped"
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
