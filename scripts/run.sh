#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the backend on its
# default database, data/quellfin.sqlite (extra arguments are passed on to the backend).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target quellfin-backend quellfin-document
exec build/release/quellfin-backend --db data/quellfin.sqlite "$@"
