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

-- The text of a top-level metadata member when it is a JSON string, else NULL: what
-- json_extract(metadata_json, '$.<key>') = <text> matches in SQLite, where numbers, true and
-- false never equal a text. Immutable, so an index can hold it.
CREATE OR REPLACE FUNCTION graph.metadata_string(metadata_json text, key text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN json_typeof(metadata_json::json -> key) = 'string'
            THEN metadata_json::json ->> key END;

-- Node plan: the entities of one type in one workspace, live ones in answer order, so a LIMIT
-- stops after the first matches instead of sorting all of them.
CREATE INDEX IF NOT EXISTS graph_entity_answer_order_idx
    ON graph.graph_entity (workspace_id, entity_type, confidence DESC, entity_id)
    WHERE deprecated_at IS NULL;
-- Projection-bundle plan: one projection's results.
CREATE INDEX IF NOT EXISTS graph_entity_projection_id_idx
    ON graph.graph_entity (workspace_id, graph.metadata_string(metadata_json, 'projection_id'))
    WHERE entity_type = 'ProjectionResult';
-- Edge plan and HOPS walk: the relations leaving (or, from a named target, entering) an entity.
CREATE INDEX IF NOT EXISTS graph_relation_source_id_idx
    ON graph.graph_relation (source_id, relation_id);
CREATE INDEX IF NOT EXISTS graph_relation_target_id_idx
    ON graph.graph_relation (target_id, relation_id);
-- The loader replaces one workspace's relations.
CREATE INDEX IF NOT EXISTS graph_relation_workspace_id_idx
    ON graph.graph_relation (workspace_id);
