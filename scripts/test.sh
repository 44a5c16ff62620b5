#!/usr/bin/env bash
# Installs what is missing, checks generated sources and formatting, builds the sanitizer
# configuration and runs every test, compiles the benchmarks in that same configuration (so that
# they always build), and builds and briefly runs the libFuzzer targets.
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

jobs=$(nproc)

cmake --preset dev
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

# The benchmarks only have to compile and link here; they are measured in the release build.
cmake --build --preset dev -j "$jobs" --target benchmarks

# A fixed number of inputs from a fixed seed keeps the run short and repeatable; longer runs are
# for a person with time (see the comment at the top of each target).
cmake --preset fuzz
# Only the targets and what they link: the programs are built and tested above.
cmake --build --preset fuzz -j "$jobs" --target fuzz_targets
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
for path in build/fuzz/tests/fuzz/*_fuzz; do
  target=$(basename "$path")
  mkdir -p "$corpus/$target"
  # The structured-import targets start from their fixtures (csv, json, toon, mapping).
  seeds=
  runs=50000
  case $target in
    structured_import_*) seeds=${target#structured_import_}; seeds=tests/fixtures/structured_import/${seeds%%_*} ;;
    # The bundle importer starts from an exporter's bundle; each input loads into a fresh store
    # (about 8 ms), so fewer of them keep the stage short.
    bundle_import_fuzz) cp tests/fixtures/bundle_golden.json "$corpus/$target/"; runs=5000 ;;
    # Each input opens four read connections on a file.
    agent_views_fuzz) runs=5000 ;;
    # Each input copies a prepared in-memory store and digests its rows (about 50 ms).
    ws_register_semantics_fuzz) seeds=tests/fixtures/structured_import/proposal; runs=1000 ;;
    ws_ddl_execute_fuzz) runs=1000 ;;
  esac
  "$path" -runs=$runs -seed=1 "$corpus/$target" $seeds 2>"$corpus/$target.log" || {
    cat "$corpus/$target.log" >&2
    echo "fuzz target $target failed" >&2
    exit 1
  }
  echo "$target: $(tail -n 1 "$corpus/$target.log")"
done
