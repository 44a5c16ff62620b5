#!/usr/bin/env bash
# Loopback HTTP load test of quellfin-backend with nginx serving the same bytes as the comparison.
#
#   bench/http_load.sh                 # 10 s per run, 2 wrk threads, 64 connections
#   DURATION=30 CONNS=128 bench/http_load.sh
#
# Runs wrk against GET /health and GET a 16 KiB static file on both servers, the ontology list and
# inspect views on the backend over a small ontology (4 dimensions of 25 values, 50 entity types),
# edge type upserts through the editor and through the SQL endpoint, then an overload run
# with more connections than the backend has slots, and checks that the backend still answers and
# has let every connection thread go afterwards. wrk and nginx are installed if missing (they are
# benchmark tools only, not build or test dependencies). BACKEND_BIN overrides the binary; by
# default an optimised build is made in build/bench-http.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10}
THREADS=${THREADS:-2}
CONNS=${CONNS:-64}
MAX_CONNS=${MAX_CONNS:-128}
OVERLOAD_CONNS=${OVERLOAD_CONNS:-256}
BACKEND_PORT=${BACKEND_PORT:-18191}
NGINX_PORT=${NGINX_PORT:-18192}

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
command -v sqlite3 >/dev/null || missing+=(sqlite3)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

if [ -z "${BACKEND_BIN:-}" ]; then
  cmake -S . -B build/bench-http -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELLFIN_TESTS=OFF \
    -DQUELLFIN_BENCH=OFF >/dev/null
  cmake --build build/bench-http --target quellfin-backend >/dev/null
  BACKEND_BIN=build/bench-http/quellfin-backend
fi

work=$(mktemp -d)
# nginx's workers drop root and must be able to read the files.
chmod 755 "$work"
backend_pid=""
nginx_pid=""
cleanup() {
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The same bytes on both servers: the health body and a deterministic 16 KiB script.
mkdir -p "$work/static/assets" "$work/nginx"
printf '%s' '{"kind":"loomcore_health","status":"ok","loomcore_version":"1.7.6"}' > "$work/static/health"
printf '<!doctype html><title>bench</title>\n' > "$work/static/index.html"
awk 'BEGIN { for (i = 0; i < 512; i++) printf "console.log(\"line %08d ....\");\n", i }' \
  | head -c 16384 > "$work/static/assets/app.js"

"$BACKEND_BIN" --addr "127.0.0.1:$BACKEND_PORT" --db "$work/bench.sqlite" \
  --static-dir "$work/static" --max-conns "$MAX_CONNS" 2> "$work/backend.log" &
backend_pid=$!

cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work/static;
    location = /health { default_type "application/json; charset=utf-8"; add_header cache-control no-store; }
    location /assets/ { default_type "application/javascript; charset=utf-8"; add_header cache-control no-store; }
  }
}
EOF
"$NGINX" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!

for _ in $(seq 1 200); do
  curl -sf "http://127.0.0.1:$BACKEND_PORT/health" >/dev/null 2>&1 &&
    curl -sf "http://127.0.0.1:$NGINX_PORT/health" >/dev/null 2>&1 && break
  sleep 0.05
done
cmp <(curl -s "http://127.0.0.1:$BACKEND_PORT/assets/app.js") "$work/static/assets/app.js"
cmp <(curl -s "http://127.0.0.1:$NGINX_PORT/assets/app.js") "$work/static/assets/app.js"

threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "wrk: $THREADS threads, $CONNS connections, ${DURATION}s per run"
for target in health assets/app.js; do
  for server in backend nginx; do
    port=$BACKEND_PORT
    [ "$server" = nginx ] && port=$NGINX_PORT
    path="/$target"
    echo
    echo "== $server GET $path"
    wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency "http://127.0.0.1:$port$path" \
      | grep -E 'Requests/sec|Transfer/sec|^ +(50|75|90|99)%|Latency|Non-2xx|Socket errors'
  done
done

# The read views: each request opens its own connection and reads the ontology's rows.
sqlite3 "$work/bench.sqlite" <<'SQL'
PRAGMA busy_timeout = 5000;
INSERT INTO workspaces(workspace_id) VALUES ('bench');
INSERT INTO ontologies(ontology_id, workspace_id, name) VALUES ('bench::o', 'bench', 'O');
INSERT INTO ontology_namespaces(ontology_id, namespace) VALUES ('bench::o', 'n');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3)
INSERT INTO ontology_dimensions(ontology_id, namespace, dimension) SELECT 'bench::o', 'n', 'd' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99)
INSERT INTO ontology_values(ontology_id, namespace, dimension, value_id, value)
  SELECT 'bench::o', 'n', 'd' || (i / 25), i % 25, 'v' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49)
INSERT INTO ontology_entity_types(ontology_id, entity_type, label) SELECT 'bench::o', 'T' || i, 'Type ' || i FROM n;
SQL
for path in "/api/loomcore/ontology/list" "/api/loomcore/ontology/inspect?ontology_id=bench::o"; do
  curl -sf "http://127.0.0.1:$BACKEND_PORT$path" >/dev/null
  echo
  echo "== backend GET $path"
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency "http://127.0.0.1:$BACKEND_PORT$path" \
    | grep -E 'Requests/sec|Transfer/sec|^ +(50|75|90|99)%|Latency|Non-2xx|Socket errors'
done

# The editors: one edge type upsert per request through the edge type editor, beside the same
# upsert sent as client SQL to the SQL endpoint's writer lane. Both take the writer lock per
# request; the editor adds its frozen check.
edge_sql="INSERT INTO ontology_edge_types(ontology_id, edge_type, directed, source_entity_type, target_entity_type, metadata_json) VALUES (?1, ?2, 1, ?3, ?4, ?5) ON CONFLICT(ontology_id, edge_type) DO UPDATE SET directed = excluded.directed, source_entity_type = excluded.source_entity_type, target_entity_type = excluded.target_entity_type, metadata_json = excluded.metadata_json"
for kind in editor sql; do
  if [ "$kind" = editor ]; then
    path=/api/loomcore/ontology/edge-type
    body="{\"ontology_id\":\"bench::o\",\"edge_type\":\"e' .. (n % 1000) .. '\",\"source_entity_type\":\"T1\",\"target_entity_type\":\"T2\"}"
  else
    path=/api/loomcore/sql
    body="{\"sql\":\"$edge_sql\",\"params\":[\"bench::o\",\"e' .. (n % 1000) .. '\",\"T1\",\"T2\",\"{}\"]}"
  fi
  cat > "$work/$kind.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, nil, nil, '$body')
end
LUA
  echo
  echo "== backend POST $path (edge type upsert, $kind)"
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -s "$work/$kind.lua" \
    "http://127.0.0.1:$BACKEND_PORT$path" \
    | grep -E 'Requests/sec|Transfer/sec|^ +(50|75|90|99)%|Latency|Non-2xx|Socket errors'
done
sqlite3 "$work/bench.sqlite" "SELECT 'edge types written: ' || count(*) FROM ontology_edge_types"

baseline=$(threads_of "$backend_pid")
echo
echo "== backend overload: $OVERLOAD_CONNS connections against $MAX_CONNS slots"
wrk -t"$THREADS" -c"$OVERLOAD_CONNS" -d"${DURATION}s" --latency "http://127.0.0.1:$BACKEND_PORT/health" \
  | grep -E 'Requests/sec|^ +(50|99)%|Non-2xx|Socket errors' || true
rejected=$(grep -c 'rejecting connection on' "$work/backend.log" || true)
echo "busy replies logged: $rejected"

# Every connection thread must end once wrk has closed its connections.
for _ in $(seq 1 200); do
  [ "$(threads_of "$backend_pid")" -le "$baseline" ] && break
  sleep 0.05
done
after=$(threads_of "$backend_pid")
body=$(curl -sf "http://127.0.0.1:$BACKEND_PORT/health")
echo "threads before overload: $baseline, after: $after"
echo "health after overload: $body"
if [ "$after" -gt "$baseline" ] || [ -z "$body" ]; then
  echo "FAIL: the backend leaked connection threads or stopped answering" >&2
  exit 1
fi
echo "OK"
