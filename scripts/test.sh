#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# Generated sources must match their generators.
python3 scripts/gen_column_migrations.py --check
python3 scripts/gen_stopwords.py --check

# Formatting of our own C++.
files=$(git ls-files 'src/*.cpp' 'src/*.hpp' 'cmd/*.cpp' 'cmd/*.hpp' \
  'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 2>/dev/null | grep -v 'sqlite_schema_stopwords.cpp' || true)
if [ -n "$files" ]; then
  clang-format --dry-run --Werror $files
fi

cmake --preset dev
cmake --build --preset dev
ctest --preset dev
