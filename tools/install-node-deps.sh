#!/bin/sh
# Installs the Node packages the tests use (tests/node/package-lock.json) when they are missing
# or older than the lock file. Node and npm come with the machine; Debian's are the fallback.
set -eu
cd "$(dirname "$0")/../tests/node"

if ! command -v npm >/dev/null 2>&1; then
    sh ../../tools/install-deps.sh /dev/stdin <<LIST
nodejs
npm
LIST
fi

stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
    npm ci --no-audit --no-fund --loglevel=error
fi
