-- The graph that `graph.pattern_query_ast` (postgres/pattern_query.sql) answers pattern queries
-- from: the three tables of a Quellfin SQLite file that the query plans read, column for column,
-- filled per workspace by postgres/load_workspace.sh. Safe to run again on an installed schema.
--
-- Types follow the SQLite declarations: INTEGER is bigint, REAL is double precision, TEXT is
-- text. Every text column collates as "C", so comparisons and sort order are by bytes, as with
-- SQLite's default BINARY collation, whatever the database's own locale.
--
-- There are no foreign keys: a workspace is loaded on its own, and a relation may name an
-- entity of another workspace or none, as it may in SQLite; the plans join on what is there.

-- A second run finds everything in place; its notices say nothing new.
SET client_min_messages = warning;

CREATE SCHEMA IF NOT EXISTS graph;

CREATE TABLE IF NOT EXISTS graph.graph_entity (
    entity_id bigint PRIMARY KEY,
    workspace_id text COLLATE "C" NOT NULL DEFAULT 'default',
    entity_type text COLLATE "C" NOT NULL,
    name text COLLATE "C" NOT NULL,
    confidence double precision NOT NULL DEFAULT 1.0,
    deprecated_at bigint,
    metadata_json text COLLATE "C" NOT NULL DEFAULT '{}',
    created_at_unix bigint NOT NULL DEFAULT (extract(epoch FROM now())::bigint),
    CONSTRAINT graph_entity_workspace_type_name_key UNIQUE (workspace_id, entity_type, name)
);

CREATE TABLE IF NOT EXISTS graph.graph_relation (
    relation_id bigint PRIMARY KEY,
    workspace_id text COLLATE "C" NOT NULL DEFAULT 'default',
    relation_type text COLLATE "C" NOT NULL,
    source_id bigint NOT NULL,
    target_id bigint NOT NULL,
    valid_from_unix bigint,
    valid_to_unix bigint,
    confidence double precision NOT NULL DEFAULT 1.0,
    deprecated_at bigint,
    run_id bigint,
    patch_id bigint,
    metadata_json text COLLATE "C" NOT NULL DEFAULT '{}',
    created_at_unix bigint NOT NULL DEFAULT (extract(epoch FROM now())::bigint)
);

CREATE TABLE IF NOT EXISTS graph.graph_relation_property (
    relation_id bigint NOT NULL,
    property_key text COLLATE "C" NOT NULL,
    value_type text COLLATE "C" NOT NULL CHECK (value_type IN ('text', 'number', 'percentage_bp',
        'money_minor', 'date_unix', 'doc_ref', 'uri')),
    value_text text COLLATE "C",
    value_number double precision,
    value_integer bigint,
    ref_doc_id bigint,
    currency text COLLATE "C",
    CHECK (currency IS NULL OR value_type = 'money_minor'),
    PRIMARY KEY (relation_id, property_key)
);

-- PostgreSQL's json operators decode every string of a text they read and refuse one that holds
-- \u0000 or a surrogate escape without its other half, which SQLite reads; a text with any \u
-- escape is read by the two functions below instead, as SQLite's json_extract reads it.

-- The member `key` of a JSON object text as its tokens without the blanks between them (a string
-- as written, escapes and all), or NULL when the text is no object or has no such member. The key
-- is compared as written between its quotes, so a key spelled with escapes never matches, as in
-- SQLite; of repeated members the last one counts, as with PostgreSQL's ->.
CREATE OR REPLACE FUNCTION graph.metadata_member_token(metadata_json text, key text) RETURNS text
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
    tok text;
    depth integer := 0;
    -- At depth 1, whether the next string is a member name, and the last name read.
    at_name boolean := false;
    name text;
    wanted text := '"' || key || '"';
    -- The tokens of the wanted member's value so far, while it is being read.
    value text;
    found text;
BEGIN
    IF left(ltrim(metadata_json, E' \t\n\r'), 1) IS DISTINCT FROM '{' THEN
        RETURN NULL;
    END IF;
    FOR tok IN SELECT m[1] FROM regexp_matches(metadata_json,
                   '("(?:[^"\\]|\\.)*"|[^\s{}\[\]:,"]+|[{}\[\]:,])', 'g') AS t(m) LOOP
        IF depth = 1 AND tok IN (',', ':') THEN
            at_name := tok = ',';
            IF tok = ':' AND name = wanted THEN
                value := '';
            END IF;
            CONTINUE;
        END IF;
        IF depth = 1 AND at_name AND left(tok, 1) = '"' THEN
            name := tok;
            at_name := false;
            CONTINUE;
        END IF;
        value := value || tok;
        IF tok IN ('{', '[') THEN
            depth := depth + 1;
            at_name := depth = 1;
        ELSIF tok IN ('}', ']') THEN
            depth := depth - 1;
        END IF;
        IF depth = 1 AND value IS NOT NULL THEN
            found := value;
            value := NULL;
        END IF;
    END LOOP;
    RETURN found;
END
$$;

-- The UTF-8 form of one code point, a surrogate included (which makes it no UTF-8).
CREATE OR REPLACE FUNCTION graph.metadata_code_bytes(code integer) RETURNS bytea
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN code BETWEEN 55296 AND 57343
            THEN decode(to_hex(15564928 | (((code >> 6) & 63) << 8) | (code & 63)), 'hex')
            ELSE convert_to(chr(code), 'UTF8') END;

-- The bytes SQLite's json_extract gives for a JSON string token: escapes decoded, a surrogate
-- pair as one character, a surrogate escape without its other half as its three-byte form
-- (no UTF-8, so `utf8` is false then), and the text cut at the first \u0000.
CREATE OR REPLACE FUNCTION graph.metadata_string_bytes(token text, OUT bytes bytea,
                                                       OUT utf8 boolean)
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
    piece text[];
    code integer;
    -- A high surrogate escape, waiting for the escape that may complete it.
    high integer;
BEGIN
    bytes := '';
    utf8 := true;
    FOR piece IN SELECT regexp_matches(substr(token, 2, greatest(length(token) - 2, 0)),
                                       '\\u([0-9a-fA-F]{4})|\\(.)|([^\\]+)', 'g') LOOP
        code := CASE WHEN piece[1] IS NOT NULL
                     THEN ('x' || lpad(piece[1], 8, '0'))::bit(32)::integer END;
        IF high IS NOT NULL AND code BETWEEN 56320 AND 57343 THEN
            code := 65536 + ((high - 55296) << 10) + (code - 56320);
        ELSIF high IS NOT NULL THEN
            bytes := bytes || graph.metadata_code_bytes(high);
            utf8 := false;
        END IF;
        high := NULL;
        IF code IS NULL THEN
            bytes := bytes || convert_to(CASE piece[2] WHEN 'b' THEN E'\b' WHEN 'f' THEN E'\f'
                                                       WHEN 'n' THEN E'\n' WHEN 'r' THEN E'\r'
                                                       WHEN 't' THEN E'\t'
                                                       ELSE coalesce(piece[2], piece[3]) END,
                                         'UTF8');
        ELSIF code = 0 THEN
            EXIT;
        ELSIF code BETWEEN 55296 AND 56319 THEN
            high := code;
        ELSE
            bytes := bytes || graph.metadata_code_bytes(code);
            utf8 := utf8 AND code NOT BETWEEN 56320 AND 57343;
        END IF;
    END LOOP;
    IF high IS NOT NULL THEN
        bytes := bytes || graph.metadata_code_bytes(high);
        utf8 := false;
    END IF;
END
$$;

-- The text of a JSON string token as SQLite reads it; NULL for another token, or when its bytes
-- are no UTF-8.
CREATE OR REPLACE FUNCTION graph.metadata_token_string(token text) RETURNS text
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
    decoded record;
BEGIN
    IF left(token, 1) IS DISTINCT FROM '"' THEN
        RETURN NULL;
    END IF;
    decoded := graph.metadata_string_bytes(token);
    RETURN CASE WHEN decoded.utf8 THEN convert_from(decoded.bytes, 'UTF8') END;
END
$$;

-- The projection-id index holds values of graph.metadata_string. Versions before this one read
-- escaped member names as PostgreSQL decodes them, where SQLite does not: an index they built is
-- built again below.
DO $$
BEGIN
    PERFORM set_config('graph.projection_index_stale',
        (to_regprocedure('graph.metadata_string(text, text)') IS NOT NULL
         AND pg_get_functiondef(to_regprocedure('graph.metadata_string(text, text)'))
             NOT LIKE '%metadata_member_token%')::text, false);
END
$$;

-- The text of a top-level metadata member when it is a JSON string, else NULL: what
-- json_extract(metadata_json, '$.<key>') = <text> matches in SQLite, where numbers, true and
-- false never equal a text (nor do the bytes of a lone surrogate). Immutable, so an index can
-- hold it.
CREATE OR REPLACE FUNCTION graph.metadata_string(metadata_json text, key text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN strpos(metadata_json, '\u') = 0
            THEN CASE WHEN json_typeof(metadata_json::json -> key) = 'string'
                      THEN metadata_json::json ->> key END
            ELSE graph.metadata_token_string(graph.metadata_member_token(metadata_json, key)) END;

-- Node plan: the entities of one type in one workspace, live ones in answer order, so a LIMIT
-- stops after the first matches instead of sorting all of them.
CREATE INDEX IF NOT EXISTS graph_entity_answer_order_idx
    ON graph.graph_entity (workspace_id, entity_type, confidence DESC, entity_id)
    WHERE deprecated_at IS NULL;
-- Projection-bundle plan: one projection's results.
CREATE INDEX IF NOT EXISTS graph_entity_projection_id_idx
    ON graph.graph_entity (workspace_id, graph.metadata_string(metadata_json, 'projection_id'))
    WHERE entity_type = 'ProjectionResult';
DO $$
BEGIN
    IF current_setting('graph.projection_index_stale', true) = 'true' THEN
        REINDEX INDEX graph.graph_entity_projection_id_idx;
    END IF;
END
$$;
-- Edge plan and HOPS walk: the relations leaving (or, from a named target, entering) an entity.
CREATE INDEX IF NOT EXISTS graph_relation_source_id_idx
    ON graph.graph_relation (source_id, relation_id);
CREATE INDEX IF NOT EXISTS graph_relation_target_id_idx
    ON graph.graph_relation (target_id, relation_id);
-- The loader replaces one workspace's relations.
CREATE INDEX IF NOT EXISTS graph_relation_workspace_id_idx
    ON graph.graph_relation (workspace_id);
