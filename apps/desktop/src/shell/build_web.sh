#!/usr/bin/env bash
# Builds the web interface for embedding: npm ci when its packages are missing, then npm run build.
set -euo pipefail
web=$1
stamp=$2
cd "$web"
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi
npm run build
test -f build/index.html || { echo "build_web: npm run build wrote no build/index.html" >&2; exit 1; }
mkdir -p "$(dirname "$stamp")"
touch "$stamp"
