#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the main program with
# the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/quellfin-document "$@"
