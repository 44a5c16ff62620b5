#!/usr/bin/env bash
# Runs graph_pattern_pg_bench against a throw-away PostgreSQL cluster (the tests' own script
# starts it under build/release and removes it afterwards) with the graph schema and
# graph.pattern_query_ast installed. psql is the server's own binary unless PSQL names another
# (Debian's /usr/bin/psql is a wrapper that takes longer to start). Extra arguments go to the
# benchmark.
#
#   cmake --preset release && cmake --build --preset release --target graph_pattern_pg_bench
#   bench/graph_pattern_pg_bench.sh --benchmark_min_time=1
set -euo pipefail
cd "$(dirname "$0")/.."

bench=build/release/bench/graph_pattern_pg_bench
[ -x "$bench" ] || { echo "build it first: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
dir=$PWD/build/release/pg_bench_cluster
install=$(mktemp)
rc=$(mktemp)
trap 'tests/pg/cluster.sh stop "$dir"; rm -f "$install" "$rc"' EXIT
printf '\\i %s\n\\i %s\n' "$PWD/postgres/graph_schema.sql" "$PWD/postgres/pattern_query.sql" >"$install"
tests/pg/cluster.sh start "$dir" "$install"
PSQL=${PSQL:-$(pg_config --bindir)/psql} PGHOST=$(cat "$dir/host") PGUSER=quellfin PGDATABASE=postgres \
  PSQLRC=$rc "$bench" "$@"
