#!/usr/bin/env bash
# Installs what is missing, checks generated sources and formatting, builds the sanitizer
# configuration and runs every test, compiles the benchmarks in that same configuration (so that
# they always build), and builds and briefly runs the libFuzzer targets. Prints the time of each
# stage at the end, also when a stage fails.
set -euo pipefail
cd "$(dirname "$0")/.."

stage_names=()
stage_seconds=()
stage_name=
stage_began=$SECONDS
# Ends the running stage, if any, and begins the one named.
stage() {
  if [ -n "$stage_name" ]; then
    stage_names+=("$stage_name")
    stage_seconds+=($((SECONDS - stage_began)))
  fi
  stage_name=$1
  stage_began=$SECONDS
}
corpus=
finish() {
  local status=$?
  stage ""
  [ -n "$corpus" ] && rm -rf "$corpus"
  echo "stage times:"
  local i
  for i in "${!stage_names[@]}"; do
    printf '  %-32s %3d:%02d\n' "${stage_names[$i]}" $((stage_seconds[i] / 60)) $((stage_seconds[i] % 60))
  done
  printf '  %-32s %3d:%02d\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
  [ "$status" -eq 0 ] || echo "failed in stage: ${stage_names[-1]}" >&2
}
trap finish EXIT

stage "dependencies and checks"
scripts/install-deps.sh

# Generated sources must match their generators.
python3 scripts/gen_column_migrations.py --check
python3 scripts/gen_stopwords.py --check

# Every source listed for a test program defines a test: an emptied file compiles to nothing and
# passes. (A suite or filter that runs no test fails in ctest, through the test main.)
python3 scripts/check_test_sources.py

# Formatting of our own C++.
files=$(git ls-files 'src/*.cpp' 'src/*.hpp' 'cmd/*.cpp' 'cmd/*.hpp' \
  'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 2>/dev/null | grep -v 'sqlite_schema_stopwords.cpp' || true)
if [ -n "$files" ]; then
  clang-format --dry-run --Werror $files
fi

jobs=$(nproc)

stage "sanitizer build"
cmake --preset dev
cmake --build --preset dev -j "$jobs"

# Most tests spend part of their time waiting on a child process, a socket or a lock: twice as
# many tests as cores keep the cores busy.
stage "tests"
ctest --preset dev -j $((2 * jobs))

# The benchmarks only have to compile and link here; they are measured in the release build.
stage "benchmarks (compiled)"
cmake --build --preset dev -j "$jobs" --target benchmarks

# A fixed number of inputs from a fixed seed keeps the run short and repeatable; longer runs are
# for a person with time (see the comment at the top of each target).
stage "fuzz build"
cmake --preset fuzz
# Only the targets and what they link: the programs are built and tested above.
cmake --build --preset fuzz -j "$jobs" --target fuzz_targets

stage "fuzz runs"
corpus=$(mktemp -d)
# Runs one target; its output goes to $corpus/<target>.log, its exit status to .status.
fuzz() {
  local path=$1 target seeds runs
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
  local status=0
  "$path" -runs=$runs -seed=1 "$corpus/$target" $seeds >"$corpus/$target.log" 2>&1 || status=$?
  echo "$status" >"$corpus/$target.status"
}
# Each target runs on one core: one per core at a time, the slowest first so that none is left
# running alone at the end.
targets=(build/fuzz/tests/fuzz/*_fuzz)
slowest=(bundle_import_fuzz ws_ddl_execute_fuzz ws_register_semantics_fuzz)
ordered=()
for target in "${slowest[@]}"; do
  ordered+=("build/fuzz/tests/fuzz/$target")
done
for path in "${targets[@]}"; do
  case " ${slowest[*]} " in *" $(basename "$path") "*) ;; *) ordered+=("$path") ;; esac
done
running=0
for path in "${ordered[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz "$path" &
  running=$((running + 1))
done
wait
failed=0
for path in "${targets[@]}"; do
  target=$(basename "$path")
  if [ "$(cat "$corpus/$target.status")" = 0 ]; then
    # libFuzzer ends a finished run with "Done <n> runs in <s> second(s)".
    echo "$target: $(grep "^Done [0-9]* runs" "$corpus/$target.log" | tail -n 1)"
  else
    cat "$corpus/$target.log" >&2
    echo "fuzz target $target failed" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ]
