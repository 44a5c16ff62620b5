#!/usr/bin/env bash
# Starts and stops the throw-away PostgreSQL cluster of one test run.
#
#   cluster.sh start DIR SQL_FILE   a fresh cluster, no TCP, trust authentication for the user
#                                   "quellfin", with SQL_FILE loaded into the database "postgres";
#                                   DIR (removed first) gets a file "host" naming the directory
#                                   of the server's Unix socket, where the tests connect
#   cluster.sh stop DIR             stops it (fast) and removes it and DIR
#
# The cluster itself lives in a fresh directory under /tmp, not in DIR: a Unix socket path has a
# limit of 107 bytes, which a build directory in a deep checkout passes, and run as root the
# server runs as the "postgres" user that the Debian package creates, who may not be allowed
# through the folders above DIR (a checkout under /root, or made under umask 077).
# Never touches any other cluster. The server comes from `pg_config --bindir`.
set -euo pipefail

# The caller's own PostgreSQL settings must not steer the server or the client to another place.
unset PGHOST PGHOSTADDR PGPORT PGUSER PGDATABASE PGOPTIONS PGSERVICE PGDATA

action=${1:?start or stop}
dir=${2:?state directory}
hint="the PostgreSQL server and client are needed: run scripts/install-deps.sh (Debian packages postgresql and postgresql-client)"
home=

fail() {
  echo "cluster.sh: $*" >&2
  exit 1
}

# From inside the cluster's directory: the server's user may not be allowed into the caller's.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd "$home" && runuser -u postgres -- "$@")
  else
    (cd "$home" && "$@")
  fi
}

bindir=$(pg_config --bindir 2>/dev/null) || fail "no pg_config; $hint"
for program in initdb pg_ctl postgres; do
  [ -x "$bindir/$program" ] || fail "no $bindir/$program; $hint"
done

# Stops the cluster that DIR names, if any, and removes it and DIR. Only a directory this script
# made is removed, whatever the file says.
stop_recorded() {
  home=
  if [ -f "$dir/host" ]; then
    home=$(cat "$dir/host")
  fi
  case "$home" in
  /tmp/quellfin-pg.*)
    if [ -f "$home/data/postmaster.pid" ]; then
      as_owner "$bindir/pg_ctl" -D "$home/data" -m fast -w stop >/dev/null 2>&1 ||
        as_owner "$bindir/pg_ctl" -D "$home/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$home"
    ;;
  esac
  home=
  rm -rf "$dir"
}

case "$action" in
start)
  sql=${3:?SQL file}
  command -v psql >/dev/null || fail "no psql; $hint"
  if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
    fail "no postgres user; $hint"
  fi
  # A cluster left behind by an aborted run.
  stop_recorded
  mkdir -p "$dir"
  home=$(mktemp -d /tmp/quellfin-pg.XXXXXX) || fail "cannot make a directory under /tmp"
  echo "$home" >"$dir/host"
  trap 'status=$?; if [ $status -ne 0 ]; then stop_recorded; fi' EXIT
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$home"
    runuser -u postgres -- test -w "$home" ||
      fail "the postgres user cannot write $home (permission of /tmp or of $home)"
  fi
  as_owner "$bindir/initdb" -D "$home/data" -E UTF8 --locale=C.UTF-8 -A trust -U quellfin \
    >"$home/initdb.log" 2>&1 || { cat "$home/initdb.log" >&2; fail "initdb failed in $home"; }
  as_owner "$bindir/pg_ctl" -D "$home/data" -l "$home/server.log" -w \
    -o "-c listen_addresses='' -c unix_socket_directories='$home' -c port=5432 -c fsync=off" start \
    >/dev/null || { cat "$home/server.log" >&2; fail "the server did not start in $home"; }
  PSQLRC=/dev/null psql -X -q -h "$home" -U quellfin -d postgres -v ON_ERROR_STOP=1 -f "$sql" \
    || fail "loading $sql failed"
  ;;
stop)
  stop_recorded
  ;;
*)
  fail "unknown action $action"
  ;;
esac
