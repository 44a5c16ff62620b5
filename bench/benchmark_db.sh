#!/usr/bin/env bash
# "benchmark-db" in the release build with 200 query and 200 mutation iterations, on a new file and
# on graph_bench's generated graph (100k entities, 1M relations, written by generate_graph): the
# p50 and p95 of each operation as the command reports them, beside the mean time per iteration
# of the same operation under Google Benchmark (db_benchmark_bench, in process, same two
# databases). Prints the machine and a Markdown table, times in microseconds.
#
#   bench/benchmark_db.sh                  # builds the three release targets first (-j2)
#   SKIP_BUILD=1 ITERATIONS=50 bench/benchmark_db.sh
set -euo pipefail
cd "$(dirname "$0")/.."

ITERATIONS=${ITERATIONS:-200}
BUILD=build/release
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target quellfin-document generate_graph db_benchmark_bench \
    >/dev/null
fi
command -v jq >/dev/null || { echo "jq is needed (apt-get install jq)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$BUILD/quellfin-document" benchmark-db --db "$work/new.sqlite" \
  --query-iterations "$ITERATIONS" --mutation-iterations "$ITERATIONS" >"$work/new.json"
"$BUILD/bench/generate_graph" "$work/graph.sqlite"
"$BUILD/quellfin-document" benchmark-db --db "$work/graph.sqlite" \
  --query-iterations "$ITERATIONS" --mutation-iterations "$ITERATIONS" >"$work/graph.json"
"$BUILD/bench/db_benchmark_bench" --benchmark_format=json --benchmark_min_time=0.2 \
  >"$work/google.json"

echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)," \
  "$(free -g | awk '/^Mem:/ {print $2}') GiB, SQLite $(sqlite3 --version 2>/dev/null | cut -d' ' -f1)," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Iterations: $ITERATIONS and $ITERATIONS; graph file: $(jq .graph_entity_count "$work/graph.json")" \
  "entities, $(jq .graph_relation_count "$work/graph.json") relations (fixture included)"
echo
echo "| operation | new file p50 | p95 | Google Benchmark | generated graph p50 | p95 | Google Benchmark |"
echo "|---|---|---|---|---|---|---|"
ops=(facet_query graph_query facet_single_add facet_single_remove facet_single_update
     facet_batch_update graph_single_add graph_single_remove graph_single_update graph_batch_update)
us() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1000 }'; }
google() {
  jq -r --arg n "BM_Operation/db:$1/op:$2" \
    '.benchmarks[] | select(.name == $n) | .real_time' "$work/google.json" |
    awk '{ printf "%.1f", $1 }'
}
for i in "${!ops[@]}"; do
  op=${ops[$i]}
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$op" \
    "$(us "$(jq ".$op.p50_ns" "$work/new.json")")" "$(us "$(jq ".$op.p95_ns" "$work/new.json")")" \
    "$(google 0 "$i")" \
    "$(us "$(jq ".$op.p50_ns" "$work/graph.json")")" "$(us "$(jq ".$op.p95_ns" "$work/graph.json")")" \
    "$(google 1 "$i")"
done
