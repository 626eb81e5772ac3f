#!/usr/bin/env bash
# Pinned editor packages for the rich-text document tests and the Markdown benchmark.
set -euo pipefail
cd "$(dirname "$0")/../../tests/oracle/lexical"
npm ci --no-audit --no-fund --loglevel=error
