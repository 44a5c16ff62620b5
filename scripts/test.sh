#!/usr/bin/env bash
# Installs what is missing, checks generated sources and formatting, builds the sanitizer
# configuration and runs every test, compiles the benchmarks in that same configuration (so that
# they always build), and builds and briefly runs the libFuzzer targets. Prints the time of each
# stage at the end, also when a stage fails: wall time, and the CPU time (user + system) of the
# programs it ran, which varies less than wall time on a busy machine.
set -euo pipefail
cd "$(dirname "$0")/.."

stage_names=()
stage_seconds=()
stage_cpu=()
stage_name=
stage_began=$SECONDS
stage_cpu_began=0
cpu_file=$(mktemp)
# Sets `cpu` to the CPU seconds of the finished child processes so far. `times` must run in this
# shell (in a command substitution it would count a subshell's children); its second line holds
# the children's user and system times as "XmY.YYYs XmY.YYYs".
cpu_seconds() {
  times >"$cpu_file"
  cpu=$(awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%d\n", u[1] * 60 + u[2] + s[1] * 60 + s[2]
  }' "$cpu_file")
}
# Ends the running stage, if any, and begins the one named.
stage() {
  local cpu
  cpu_seconds
  if [ -n "$stage_name" ]; then
    stage_names+=("$stage_name")
    stage_seconds+=($((SECONDS - stage_began)))
    stage_cpu+=($((cpu - stage_cpu_began)))
  fi
  stage_name=$1
  stage_began=$SECONDS
  stage_cpu_began=$cpu
}
corpus=
side=
side_log=
finish() {
  local status=$?
  stage ""
  if [ -n "$side" ]; then
    kill -- -"$side" 2>/dev/null || true
    wait "$side" 2>/dev/null || true
  fi
  [ -n "$side_log" ] && rm -f "$side_log"
  [ -n "$corpus" ] && rm -rf "$corpus"
  echo "stage times (wall, CPU):"
  local i cpu=0
  for i in "${!stage_names[@]}"; do
    printf '  %-32s %3d:%02d %4d:%02d\n' "${stage_names[$i]}" \
      $((stage_seconds[i] / 60)) $((stage_seconds[i] % 60)) \
      $((stage_cpu[i] / 60)) $((stage_cpu[i] % 60))
    cpu=$((cpu + stage_cpu[i]))
  done
  printf '  %-32s %3d:%02d %4d:%02d\n' "total" $((SECONDS / 60)) $((SECONDS % 60)) \
    $((cpu / 60)) $((cpu % 60))
  rm -f "$cpu_file"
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
# many tests as cores keep the cores busy. What CPU time they still leave idle goes to building
# the benchmarks (they only have to compile and link here; they are measured in the release
# build) and the fuzz targets, at the lowest priority, so that the tests get a core as soon as
# they want one. That build goes on after the tests if it has not finished by then.
stage "tests (side build beside)"
side_log=$(mktemp)
# It runs in a process group of its own (job control, for that command only), so that a failed
# run stops it with every compiler it started. Not in a session of its own (setsid): a kernel
# with automatic scheduling groups gives each session one, which takes an equal share of the CPU
# whatever its nice value. Its CPU time counts in the stage that waits for it.
set -m
bash -c '
  set -euo pipefail
  nice -n 19 cmake --build --preset dev -j "$1" --target benchmarks
  nice -n 19 cmake --preset fuzz
  # Only the targets and what they link: the programs are built and tested above.
  nice -n 19 cmake --build --preset fuzz -j "$1" --target fuzz_targets
' side-build "$jobs" </dev/null >"$side_log" 2>&1 &
side=$!
set +m
ctest --preset dev -j $((2 * jobs))

stage "side build (benchmarks, fuzz)"
side_status=0
wait "$side" || side_status=$?
side=
cat "$side_log"
[ "$side_status" -eq 0 ] || { echo "the side build failed" >&2; exit 1; }

# A fixed number of inputs from a fixed seed keeps the run short and repeatable; longer runs are
# for a person with time (see the comment at the top of each target).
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
