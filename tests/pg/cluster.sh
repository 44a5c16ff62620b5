#!/usr/bin/env bash
# Starts and stops the throw-away PostgreSQL cluster of one test run.
#
#   cluster.sh start DIR SQL_FILE   a fresh cluster in DIR (removed first), its Unix socket in DIR,
#                                   no TCP, trust authentication for the user "quellfin", with
#                                   SQL_FILE loaded into the database "postgres"
#   cluster.sh stop DIR             stops it (fast) and removes DIR
#
# Never touches any other cluster. Run as root, the server runs as the "postgres" user that the
# Debian package creates, and DIR belongs to it. The server comes from `pg_config --bindir`.
set -euo pipefail

# The caller's own PostgreSQL settings must not steer the server or the client to another place.
unset PGHOST PGHOSTADDR PGPORT PGUSER PGDATABASE PGOPTIONS PGSERVICE PGDATA

action=${1:?start or stop}
dir=${2:?cluster directory}
hint="the PostgreSQL server and client are needed: run scripts/install-deps.sh (Debian packages postgresql and postgresql-client)"

fail() {
  echo "cluster.sh: $*" >&2
  exit 1
}

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

bindir=$(pg_config --bindir 2>/dev/null) || fail "no pg_config; $hint"
for program in initdb pg_ctl postgres; do
  [ -x "$bindir/$program" ] || fail "no $bindir/$program; $hint"
done

stop_cluster() {
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 ||
      as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
}

case "$action" in
start)
  sql=${3:?SQL file}
  command -v psql >/dev/null || fail "no psql; $hint"
  if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
    fail "no postgres user; $hint"
  fi
  # A cluster left behind by an aborted run.
  stop_cluster
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  mkdir -m 0700 "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$dir"
  fi
  as_owner "$bindir/initdb" -D "$dir/data" -E UTF8 --locale=C.UTF-8 -A trust -U quellfin \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; fail "initdb failed; $hint"; }
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
    -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c port=5432 -c fsync=off" start \
    >/dev/null || { cat "$dir/server.log" >&2; fail "the server did not start; $hint"; }
  PSQLRC=/dev/null psql -X -q -h "$dir" -U quellfin -d postgres -v ON_ERROR_STOP=1 -f "$sql" \
    || fail "loading $sql failed"
  ;;
stop)
  stop_cluster
  rm -rf "$dir"
  ;;
*)
  fail "unknown action $action"
  ;;
esac
