#!/usr/bin/env bash
# Copies one workspace's graph from a Quellfin SQLite file into the PostgreSQL schema "graph"
# (postgres/graph_schema.sql), replacing what that workspace had there, in one transaction:
#
#   PGHOST=... PGPORT=... PGUSER=... PGDATABASE=... postgres/load_workspace.sh FILE WORKSPACE
#
# psql finds its server through the usual PG* variables (PSQL names another client program).
# Loading the same workspace again gives the same rows; other workspaces keep theirs. A refused
# load (unknown workspace, values PostgreSQL cannot hold, ids another workspace holds there)
# changes nothing.
#
# The rows travel through `sqlite3` (one read transaction, so the three tables agree) and one
# `\copy` of a plain ASCII stream: texts as the hex of their bytes, doubles as an exact
# mantissa and binary exponent, integers in decimal. No value needs escaping on the way, and
# PostgreSQL checks each text as UTF-8 when it decodes it.
set -euo pipefail

me=load_workspace.sh
# Every refusal comes before the one transaction commits, so none leaves anything behind.
fail() {
  echo "$me: $*; nothing was changed" >&2
  exit 1
}

if [ $# -ne 2 ]; then
  echo "usage: $me SQLITE_FILE WORKSPACE" >&2
  exit 2
fi
file=$1
workspace=$2
[ -n "$workspace" ] || fail "the workspace id is empty"
# sqlite3 would create a missing file; a directory or a device is no database either.
[ -f "$file" ] || fail "$file is not a file"
[ -r "$file" ] || fail "$file cannot be read"
command -v sqlite3 >/dev/null || fail "sqlite3 is not installed (Debian package sqlite3)"
psql=${PSQL:-psql}
command -v "$psql" >/dev/null || fail "$psql is not installed (Debian package postgresql-client)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The workspace reaches SQLite as a hex literal made here, never as SQL text of its own.
ws_hex=$(printf '%s' "$workspace" | od -An -v -tx1 | tr -d ' \n')
ws="CAST(X'$ws_hex' AS TEXT)"

# Texts as hex, so the stream holds no tab, line break or backslash; NULL as COPY's \N.
t() { echo "CASE WHEN $1 IS NULL THEN '\\N' ELSE hex($1) END"; }
i() { echo "CASE WHEN $1 IS NULL THEN '\\N' ELSE $1 END"; }
# A double as "mantissa exponent" (mantissa times two to the exponent, exactly); zero and the
# infinities by name.
r() {
  echo "CASE WHEN $1 IS NULL THEN '\\N' WHEN $1 = 0 THEN '0 0'" \
    "WHEN $1 > 1.7976931348623157e308 THEN 'Infinity'" \
    "WHEN $1 < -1.7976931348623157e308 THEN '-Infinity'" \
    "ELSE ieee754_mantissa($1) || ' ' || ieee754_exponent($1) END"
}
tab="|| char(9) ||"

# What PostgreSQL's columns cannot take is refused here with the row that holds it: a value of
# another type than the column declares (SQLite keeps what it cannot convert), or a text with a
# NUL byte. A text a query compares with its own texts (types, names, property keys and text
# values) must be stored as one: SQLite never finds a blob there, PostgreSQL would find its
# bytes. Elsewhere (metadata, value types, currencies) a blob's bytes are the text, as SQLite
# reads them too.
check() { # table, key expression, column, allowed types, filter
  local nul=""
  case "$4" in *text*) nul=" OR instr(CAST($3 AS BLOB), X'00') > 0" ;; esac
  echo "SELECT '$1 ' || $2 || ': $3 holds ' || CASE WHEN typeof($3) IN ($4) THEN 'a NUL byte'" \
    "ELSE 'a value of type ' || typeof($3) END FROM $1 $5" \
    "AND (typeof($3) NOT IN ($4)$nul)"
}
entity_filter="WHERE workspace_id = $ws"
relation_filter="WHERE workspace_id = $ws"
property_filter="WHERE relation_id IN (SELECT relation_id FROM graph_relation WHERE workspace_id = $ws)"
checks=(
  "$(check graph_entity entity_id entity_type "'text'" "$entity_filter")"
  "$(check graph_entity entity_id name "'text'" "$entity_filter")"
  "$(check graph_entity entity_id confidence "'real'" "$entity_filter")"
  "$(check graph_entity entity_id deprecated_at "'integer','null'" "$entity_filter")"
  "$(check graph_entity entity_id metadata_json "'text','blob'" "$entity_filter")"
  "$(check graph_entity entity_id created_at_unix "'integer'" "$entity_filter")"
  "$(check graph_relation relation_id relation_type "'text'" "$relation_filter")"
  "$(check graph_relation relation_id source_id "'integer'" "$relation_filter")"
  "$(check graph_relation relation_id target_id "'integer'" "$relation_filter")"
  "$(check graph_relation relation_id valid_from_unix "'integer','null'" "$relation_filter")"
  "$(check graph_relation relation_id valid_to_unix "'integer','null'" "$relation_filter")"
  "$(check graph_relation relation_id confidence "'real'" "$relation_filter")"
  "$(check graph_relation relation_id deprecated_at "'integer','null'" "$relation_filter")"
  "$(check graph_relation relation_id run_id "'integer','null'" "$relation_filter")"
  "$(check graph_relation relation_id patch_id "'integer','null'" "$relation_filter")"
  "$(check graph_relation relation_id metadata_json "'text','blob'" "$relation_filter")"
  "$(check graph_relation relation_id created_at_unix "'integer'" "$relation_filter")"
  "$(check graph_relation_property "relation_id || ' ' || quote(property_key)" relation_id "'integer'" "$property_filter")"
  "$(check graph_relation_property "relation_id || ' ' || quote(property_key)" property_key "'text'" "$property_filter")"
  "$(check graph_relation_property "relation_id || ' ' || quote(property_key)" value_type "'text','blob'" "$property_filter")"
  "$(check graph_relation_property "relation_id || ' ' || quote(property_key)" value_text "'text','null'" "$property_filter")"
  "$(check graph_relation_property "relation_id || ' ' || quote(property_key)" value_number "'real','null'" "$property_filter")"
  "$(check graph_relation_property "relation_id || ' ' || quote(property_key)" value_integer "'integer','null'" "$property_filter")"
  "$(check graph_relation_property "relation_id || ' ' || quote(property_key)" ref_doc_id "'integer','null'" "$property_filter")"
  "$(check graph_relation_property "relation_id || ' ' || quote(property_key)" currency "'text','blob','null'" "$property_filter")"
)
first_problem=$(printf '%s\nUNION ALL\n' "${checks[@]}")
first_problem=${first_problem%UNION ALL}

# One read transaction: the first line says "ok" or why the workspace cannot be loaded; the
# rows follow only after "ok", one kind per line tag (e, r, p), padded to the widest kind.
cat >"$work/export.sql" <<SQL
.bail on
.timeout 10000
.headers off
.mode list
BEGIN;
CREATE TEMP TABLE gpq_verdict AS SELECT CASE
  WHEN (SELECT encoding FROM pragma_encoding) <> 'UTF-8'
    THEN 'the file keeps its texts as ' || (SELECT encoding FROM pragma_encoding) || ', not UTF-8'
  WHEN NOT EXISTS (SELECT 1 FROM workspaces WHERE workspace_id = $ws)
   AND NOT EXISTS (SELECT 1 FROM graph_entity WHERE workspace_id = $ws)
   AND NOT EXISTS (SELECT 1 FROM graph_relation WHERE workspace_id = $ws)
    THEN 'unknown workspace: the file has no workspace of that id and no graph rows for one'
  ELSE coalesce((SELECT * FROM ($first_problem) LIMIT 1), 'ok') END AS verdict;
SELECT verdict FROM gpq_verdict;
SELECT 'e' $tab entity_id $tab $(t workspace_id) $tab $(t entity_type) $tab $(t name)
  $tab $(r confidence) $tab $(i deprecated_at) $tab $(t metadata_json) $tab created_at_unix
  || char(9) || '\\N' || char(9) || '\\N' || char(9) || '\\N' || char(9) || '\\N' || char(9) || '\\N'
FROM graph_entity $entity_filter AND (SELECT verdict FROM gpq_verdict) = 'ok';
SELECT 'r' $tab relation_id $tab $(t workspace_id) $tab $(t relation_type) $tab source_id
  $tab target_id $tab $(i valid_from_unix) $tab $(i valid_to_unix) $tab $(r confidence)
  $tab $(i deprecated_at) $tab $(i run_id) $tab $(i patch_id) $tab $(t metadata_json)
  $tab created_at_unix
FROM graph_relation $relation_filter AND (SELECT verdict FROM gpq_verdict) = 'ok';
SELECT 'p' $tab relation_id $tab $(t property_key) $tab $(t value_type) $tab $(t value_text)
  $tab $(r value_number) $tab $(i value_integer) $tab $(i ref_doc_id) $tab $(t currency)
  || char(9) || '\\N' || char(9) || '\\N' || char(9) || '\\N' || char(9) || '\\N' || char(9) || '\\N'
FROM graph_relation_property $property_filter AND (SELECT verdict FROM gpq_verdict) = 'ok';
COMMIT;
SQL

if ! sqlite3 -batch -readonly "$file" <"$work/export.sql" >"$work/rows" 2>"$work/sqlite.err"; then
  cat "$work/sqlite.err" >&2
  fail "reading $file failed (is it a Quellfin database?)"
fi
verdict=$(head -n 1 "$work/rows")
if [ "$verdict" != ok ]; then
  fail "workspace '$workspace' in $file: $verdict"
fi

# One transaction: the rows arrive in a scratch table and replace this workspace's rows; an id
# another workspace holds there refuses the whole load.
cat >"$work/load.sql" <<'SQL'
\set ON_ERROR_STOP on
SET client_min_messages = warning;
BEGIN;
CREATE TEMP TABLE gpq_rows (kind text, c1 text, c2 text, c3 text, c4 text, c5 text, c6 text,
    c7 text, c8 text, c9 text, c10 text, c11 text, c12 text, c13 text) ON COMMIT DROP;
\copy gpq_rows FROM pstdin
CREATE FUNCTION pg_temp.gpq_text(hex text) RETURNS text LANGUAGE sql IMMUTABLE
RETURN convert_from(decode(hex, 'hex'), 'UTF8');
CREATE FUNCTION pg_temp.gpq_double(exact text) RETURNS double precision LANGUAGE sql IMMUTABLE
RETURN CASE WHEN exact LIKE '%Infinity' THEN exact::double precision
            ELSE split_part(exact, ' ', 1)::double precision
                 * power(2::double precision, split_part(exact, ' ', 2)::double precision) END;
DELETE FROM graph.graph_relation_property p USING graph.graph_relation r
WHERE p.relation_id = r.relation_id AND r.workspace_id = :'ws';
DELETE FROM graph.graph_relation WHERE workspace_id = :'ws';
DELETE FROM graph.graph_entity WHERE workspace_id = :'ws';
DO $$
DECLARE
    clash record;
BEGIN
    INSERT INTO graph.graph_entity (entity_id, workspace_id, entity_type, name, confidence,
        deprecated_at, metadata_json, created_at_unix)
    SELECT c1::bigint, pg_temp.gpq_text(c2), pg_temp.gpq_text(c3), pg_temp.gpq_text(c4),
        pg_temp.gpq_double(c5), c6::bigint, pg_temp.gpq_text(c7), c8::bigint
    FROM pg_temp.gpq_rows WHERE kind = 'e';
    INSERT INTO graph.graph_relation (relation_id, workspace_id, relation_type, source_id,
        target_id, valid_from_unix, valid_to_unix, confidence, deprecated_at, run_id, patch_id,
        metadata_json, created_at_unix)
    SELECT c1::bigint, pg_temp.gpq_text(c2), pg_temp.gpq_text(c3), c4::bigint, c5::bigint,
        c6::bigint, c7::bigint, pg_temp.gpq_double(c8), c9::bigint, c10::bigint, c11::bigint,
        pg_temp.gpq_text(c12), c13::bigint
    FROM pg_temp.gpq_rows WHERE kind = 'r';
    INSERT INTO graph.graph_relation_property (relation_id, property_key, value_type, value_text,
        value_number, value_integer, ref_doc_id, currency)
    SELECT c1::bigint, pg_temp.gpq_text(c2), pg_temp.gpq_text(c3), pg_temp.gpq_text(c4),
        pg_temp.gpq_double(c5), c6::bigint, c7::bigint, pg_temp.gpq_text(c8)
    FROM pg_temp.gpq_rows WHERE kind = 'p';
EXCEPTION WHEN unique_violation THEN
    -- This workspace's rows are gone by now: an id that is taken belongs to another one.
    SELECT 'entity' AS what, e.entity_id AS id, e.workspace_id INTO clash
    FROM graph.graph_entity e JOIN pg_temp.gpq_rows s ON s.kind = 'e' AND s.c1::bigint = e.entity_id
    LIMIT 1;
    IF NOT FOUND THEN
        SELECT 'relation' AS what, r.relation_id AS id, r.workspace_id INTO clash
        FROM graph.graph_relation r
        JOIN pg_temp.gpq_rows s ON s.kind = 'r' AND s.c1::bigint = r.relation_id
        LIMIT 1;
    END IF;
    IF clash IS NULL THEN
        RAISE;
    END IF;
    RAISE EXCEPTION '% % is loaded for workspace % already', clash.what, clash.id,
        quote_literal(clash.workspace_id)
        USING HINT = 'Ids are one space across the workspaces of a file: load every workspace '
                     'from the same Quellfin file, or reload the other workspace first.';
END
$$;
SELECT format('%s entities, %s relations, %s relation properties',
    count(*) FILTER (WHERE kind = 'e'), count(*) FILTER (WHERE kind = 'r'),
    count(*) FILTER (WHERE kind = 'p')) AS loaded
FROM gpq_rows \gset
-- The plans are chosen from these statistics; a large load changes them.
ANALYZE graph.graph_entity;
ANALYZE graph.graph_relation;
ANALYZE graph.graph_relation_property;
COMMIT;
\echo :loaded
SQL

if ! tail -n +2 "$work/rows" |
  PSQLRC=/dev/null "$psql" -X -q -A -t -v ON_ERROR_STOP=1 -v ws="$workspace" -f "$work/load.sql" \
    >"$work/psql.out"; then
  fail "loading workspace '$workspace' into PostgreSQL failed (PostgreSQL's error above says why)"
fi
echo "$me: workspace '$workspace' loaded: $(tail -n 1 "$work/psql.out")"
