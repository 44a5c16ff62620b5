#!/usr/bin/env bash
# Runs graph_pattern_pg_bench against a throw-away PostgreSQL cluster (the tests' own script
# starts it under build/release and removes it afterwards). Extra arguments go to the benchmark.
#
#   cmake --preset release && cmake --build --preset release
#   bench/graph_pattern_pg_bench.sh --benchmark_min_time=1
set -euo pipefail
cd "$(dirname "$0")/.."

bench=build/release/bench/graph_pattern_pg_bench
[ -x "$bench" ] || { echo "build it first: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
dir=$PWD/build/release/pg_bench_cluster
trap 'tests/pg/cluster.sh stop "$dir"' EXIT
tests/pg/cluster.sh start "$dir" tests/pg/pattern_query_ast.sql
rc=$(mktemp)
trap 'tests/pg/cluster.sh stop "$dir"; rm -f "$rc"' EXIT
PGHOST=$dir PGUSER=quellfin PGDATABASE=postgres PSQLRC=$rc "$bench" "$@"
