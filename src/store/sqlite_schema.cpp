// The schema's SQL texts. The tables, indexes and triggers live in one install script, split in
// two so that the column migrations can run between the halves; the dated scripts repeat the
// final shape of the tables they rebuild, and the tests check that each copy matches the
// install script.
//
// The column-migration list and the unique-constraint list are generated from the install
// script by scripts/gen_column_migrations.py into sqlite_schema_columns.inc.
#include "store/sqlite_schema.hpp"

namespace sqlite_schema {

#include "store/generated/sqlite_schema_columns.inc"

// The span owns nothing: it views the generated array, which the include above places in this
// namespace with static storage, so it stays valid for the whole run. forEachMissingColumn walks
// it in order and reads a table's columns again only when the table name differs from the row
// before, so rows of one table belong side by side; a split group would cost a second probe. Each
// row's definition is pasted straight after the column name in ALTER TABLE ... ADD COLUMN, so it
// has to be something SQLite accepts there: no PRIMARY KEY or UNIQUE, for example.
const std::span<const ColumnMigration> kColumnMigrations{kGeneratedColumnMigrations};
// A UNIQUE written inside CREATE TABLE IF NOT EXISTS takes effect only where the table is newly
// created: on a file that already has the table the statement does nothing, and ADD COLUMN cannot
// bring the constraint in either. An existing table gains one only by being built again and
// copied, as kGraphEntityWorkspaceRebuildSql does for UNIQUE(workspace_id, entity_type, name) on
// graph_entity, or by a separate unique index over rows that already satisfy it.
const std::span<const UniqueConstraint> kUniqueConstraints{kGeneratedUniqueConstraints};
// A partial unique index binds only the rows that meet its WHERE, which is why these are listed
// apart from the full constraints although the element type is the same. With
// documents_raw_nanoid_uidx, two documents whose doc_nanoid is '' may coexist, while two that both
// hold 'abc' may not. An upsert that is to hit such an index must repeat its condition in the ON
// CONFLICT target, or SQLite does not match the index to it.
const std::span<const UniqueConstraint> kPartialUniqueIndexes{kGeneratedPartialUniqueIndexes};

// Tables only: on an old file the columns that the indexes and triggers name may not exist yet.
constexpr std::string_view kInstallTablesSql = R"sql(
-- Workspaces and the workspace semantic model

CREATE TABLE IF NOT EXISTS workspaces (
    id TEXT PRIMARY KEY,
    workspace_id TEXT UNIQUE,
    label TEXT NOT NULL DEFAULT 'QuellFin Operating Model',
    pg_schema TEXT NOT NULL DEFAULT 'main',
    description TEXT,
    created_by TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    domain_profile TEXT,
    domain_profile_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS workspace_settings (
    workspace_id TEXT PRIMARY KEY,
    default_ontology_id TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(default_ontology_id) REFERENCES ontologies(ontology_id)
);

CREATE TABLE IF NOT EXISTS table_semantics (
    table_id INTEGER PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    table_schema TEXT NOT NULL DEFAULT 'public',
    table_name TEXT NOT NULL,
    business_role TEXT,
    generation_strategy TEXT NOT NULL DEFAULT 'unknown',
    emit_facets INTEGER NOT NULL DEFAULT 1,
    emit_graph_entity INTEGER NOT NULL DEFAULT 0,
    emit_graph_relation INTEGER NOT NULL DEFAULT 0,
    notes TEXT,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    schema_name TEXT,
    key_column TEXT,
    content_column TEXT,
    metadata_column TEXT,
    vector_column TEXT,
    created_at_column TEXT,
    updated_at_column TEXT,
    language TEXT NOT NULL DEFAULT 'english',
    rich_meta TEXT NOT NULL DEFAULT '{}',
    UNIQUE(workspace_id, table_schema, table_name),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id)
);

CREATE TABLE IF NOT EXISTS column_semantics (
    column_semantic_id INTEGER PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    table_id INTEGER,
    table_schema TEXT NOT NULL DEFAULT 'public',
    table_name TEXT NOT NULL,
    column_name TEXT NOT NULL,
    column_role TEXT NOT NULL DEFAULT 'unknown',
    semantic_role TEXT,
    data_type TEXT,
    is_nullable INTEGER NOT NULL DEFAULT 1,
    rich_meta TEXT,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(table_id) REFERENCES table_semantics(table_id),
    UNIQUE(workspace_id, table_schema, table_name, column_name)
);

CREATE TABLE IF NOT EXISTS relation_semantics (
    relation_semantic_id INTEGER PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    from_schema TEXT NOT NULL DEFAULT 'public',
    from_table TEXT NOT NULL,
    to_schema TEXT NOT NULL DEFAULT 'public',
    to_table TEXT NOT NULL,
    fk_column TEXT NOT NULL DEFAULT '',
    relation_kind TEXT NOT NULL DEFAULT 'unknown',
    relation_name TEXT,
    source_table_id INTEGER,
    target_table_id INTEGER,
    edge_type TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    rich_meta TEXT,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(source_table_id) REFERENCES table_semantics(table_id),
    FOREIGN KEY(target_table_id) REFERENCES table_semantics(table_id),
    UNIQUE(workspace_id, from_schema, from_table, to_schema, to_table, fk_column)
);

CREATE TABLE IF NOT EXISTS source_mappings (
    source_mapping_id INTEGER PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    source_key TEXT NOT NULL,
    source_kind TEXT NOT NULL,
    target_table_id INTEGER,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(target_table_id) REFERENCES table_semantics(table_id),
    UNIQUE(workspace_id, source_key)
);

CREATE TABLE IF NOT EXISTS structured_import_provenance (
    workspace_id TEXT NOT NULL,
    source_ref TEXT NOT NULL,
    source_tag TEXT NOT NULL,
    table_id INTEGER,
    row_fingerprint TEXT,
    fact_id TEXT,
    entity_external_id TEXT,
    relation_external_ids_json TEXT NOT NULL DEFAULT '[]',
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (workspace_id, source_ref, source_tag),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(table_id) REFERENCES table_semantics(table_id)
);

-- Facets

CREATE TABLE IF NOT EXISTS facet_tables (
    table_id INTEGER PRIMARY KEY,
    schema_name TEXT NOT NULL,
    table_name TEXT NOT NULL,
    chunk_bits INTEGER NOT NULL,
    FOREIGN KEY(table_id) REFERENCES table_semantics(table_id),
    UNIQUE(schema_name, table_name)
);

CREATE TABLE IF NOT EXISTS facet_definitions (
    table_id INTEGER NOT NULL,
    facet_id INTEGER NOT NULL,
    facet_name TEXT NOT NULL,
    PRIMARY KEY(table_id, facet_id),
    FOREIGN KEY(table_id) REFERENCES facet_tables(table_id),
    UNIQUE(table_id, facet_name)
);

CREATE TABLE IF NOT EXISTS facet_postings (
    table_id INTEGER NOT NULL,
    facet_id INTEGER NOT NULL,
    facet_value TEXT NOT NULL,
    chunk_id INTEGER NOT NULL,
    posting_blob BLOB NOT NULL,
    PRIMARY KEY(table_id, facet_id, facet_value, chunk_id),
    FOREIGN KEY(table_id, facet_id) REFERENCES facet_definitions(table_id, facet_id)
);

CREATE TABLE IF NOT EXISTS facet_deltas (
    table_id INTEGER NOT NULL,
    facet_id INTEGER NOT NULL,
    facet_value TEXT NOT NULL,
    posting INTEGER NOT NULL,
    delta INTEGER NOT NULL,
    PRIMARY KEY(table_id, facet_id, facet_value, posting),
    FOREIGN KEY(table_id, facet_id) REFERENCES facet_definitions(table_id, facet_id)
);

CREATE TABLE IF NOT EXISTS facet_value_nodes (
    table_id INTEGER NOT NULL,
    value_id INTEGER NOT NULL,
    facet_id INTEGER NOT NULL,
    facet_value TEXT NOT NULL,
    children_blob BLOB,
    PRIMARY KEY(table_id, value_id),
    FOREIGN KEY(table_id, facet_id) REFERENCES facet_definitions(table_id, facet_id)
);

-- Graph

CREATE TABLE IF NOT EXISTS graph_entity (
    entity_id INTEGER PRIMARY KEY,
    workspace_id TEXT NOT NULL DEFAULT 'default',
    entity_type TEXT NOT NULL,
    name TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 1.0,
    deprecated_at INTEGER,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    UNIQUE(workspace_id, entity_type, name)
);

CREATE TABLE IF NOT EXISTS graph_entity_alias (
    term TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    confidence REAL NOT NULL DEFAULT 1.0,
    PRIMARY KEY(term, entity_id),
    FOREIGN KEY(entity_id) REFERENCES graph_entity(entity_id)
);

CREATE TABLE IF NOT EXISTS graph_relation (
    relation_id INTEGER PRIMARY KEY,
    workspace_id TEXT NOT NULL DEFAULT 'default',
    relation_type TEXT NOT NULL,
    source_id INTEGER NOT NULL,
    target_id INTEGER NOT NULL,
    valid_from_unix INTEGER,
    valid_to_unix INTEGER,
    confidence REAL NOT NULL DEFAULT 1.0,
    deprecated_at INTEGER,
    run_id INTEGER,
    patch_id INTEGER,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY(source_id) REFERENCES graph_entity(entity_id),
    FOREIGN KEY(target_id) REFERENCES graph_entity(entity_id)
);

CREATE TABLE IF NOT EXISTS graph_relation_property (
    relation_id INTEGER NOT NULL REFERENCES graph_relation(relation_id),
    property_key TEXT NOT NULL,
    value_type TEXT NOT NULL CHECK(value_type IN ( 'text', 'number', 'percentage_bp',
        'money_minor', 'date_unix', 'doc_ref', 'uri')),
    value_text TEXT,
    value_number REAL,
    value_integer INTEGER,
    ref_doc_id INTEGER,
    currency TEXT,
    CHECK (currency IS NULL OR value_type = 'money_minor'),
    PRIMARY KEY (relation_id, property_key)
);

CREATE TABLE IF NOT EXISTS graph_entity_document (
    entity_id INTEGER NOT NULL,
    doc_id INTEGER NOT NULL,
    table_id INTEGER NOT NULL,
    role TEXT,
    confidence REAL NOT NULL DEFAULT 1.0,
    PRIMARY KEY(entity_id, doc_id, table_id),
    FOREIGN KEY(entity_id) REFERENCES graph_entity(entity_id)
);

CREATE TABLE IF NOT EXISTS graph_entity_chunk (
    entity_id INTEGER NOT NULL,
    workspace_id TEXT NOT NULL,
    collection_id TEXT NOT NULL,
    doc_id INTEGER NOT NULL,
    chunk_index INTEGER NOT NULL,
    role TEXT,
    confidence REAL NOT NULL DEFAULT 1.0,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY(entity_id, workspace_id, collection_id, doc_id, chunk_index),
    FOREIGN KEY(entity_id) REFERENCES graph_entity(entity_id)
);

CREATE TABLE IF NOT EXISTS graph_lj_out (
    entity_id INTEGER PRIMARY KEY,
    relation_ids_blob BLOB NOT NULL,
    FOREIGN KEY(entity_id) REFERENCES graph_entity(entity_id)
);

CREATE TABLE IF NOT EXISTS graph_lj_in (
    entity_id INTEGER PRIMARY KEY,
    relation_ids_blob BLOB NOT NULL,
    FOREIGN KEY(entity_id) REFERENCES graph_entity(entity_id)
);

CREATE TABLE IF NOT EXISTS graph_execution_run (
    id INTEGER PRIMARY KEY,
    run_key TEXT NOT NULL UNIQUE,
    domain TEXT NOT NULL,
    outcome TEXT NOT NULL DEFAULT 'success',
    confidence REAL NOT NULL DEFAULT 1.0,
    transcript TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at_unix INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE TABLE IF NOT EXISTS graph_knowledge_patch (
    id INTEGER PRIMARY KEY,
    patch_key TEXT NOT NULL UNIQUE,
    domain TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    confidence REAL NOT NULL DEFAULT 0.5,
    artifacts_json TEXT NOT NULL DEFAULT '[]',
    source_run TEXT,
    applied_by TEXT,
    created_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    applied_at_unix INTEGER,
    FOREIGN KEY(source_run) REFERENCES graph_execution_run(run_key)
);

CREATE TABLE IF NOT EXISTS graph_entity_degree (
    entity_id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    confidence REAL NOT NULL,
    out_degree INTEGER NOT NULL,
    in_degree INTEGER NOT NULL,
    total_degree INTEGER NOT NULL
);

-- Gap rules, rule evaluations and quality convergence

CREATE TABLE IF NOT EXISTS graph_gap_rules (
    rule_id TEXT PRIMARY KEY,
    ontology_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    relation_type TEXT NOT NULL,
    direction TEXT NOT NULL CHECK(direction IN ('out', 'in', 'either')),
    target_entity_type TEXT,
    min_count INTEGER NOT NULL DEFAULT 1,
    max_count INTEGER,
    severity TEXT NOT NULL DEFAULT 'warning',
    label TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id)
);

CREATE TABLE IF NOT EXISTS graph_rule_evaluations (
    workspace_id TEXT NOT NULL,
    ontology_id TEXT NOT NULL,
    rule_id TEXT NOT NULL,
    subject_entity_id INTEGER NOT NULL,
    state TEXT NOT NULL CHECK(state IN ('valid', 'invalid')),
    observed_count INTEGER NOT NULL,
    expected_min INTEGER NOT NULL,
    expected_max INTEGER,
    last_evaluated_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    PRIMARY KEY(workspace_id, ontology_id, rule_id, subject_entity_id),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id),
    FOREIGN KEY(rule_id) REFERENCES graph_gap_rules(rule_id),
    FOREIGN KEY(subject_entity_id) REFERENCES graph_entity(entity_id)
);

CREATE TABLE IF NOT EXISTS graph_rule_events (
    event_id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    ontology_id TEXT NOT NULL,
    rule_id TEXT NOT NULL,
    subject_entity_id INTEGER NOT NULL,
    from_state TEXT NOT NULL CHECK(from_state IN ('unknown', 'valid', 'invalid')),
    to_state TEXT NOT NULL CHECK(to_state IN ('valid', 'invalid')),
    observed_count INTEGER NOT NULL,
    expected_min INTEGER NOT NULL,
    expected_max INTEGER,
    idempotency_key TEXT NOT NULL,
    created_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id),
    FOREIGN KEY(rule_id) REFERENCES graph_gap_rules(rule_id),
    FOREIGN KEY(subject_entity_id) REFERENCES graph_entity(entity_id)
);

CREATE TABLE IF NOT EXISTS quality_convergence_run (
    run_id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    ontology_id TEXT,
    run_kind TEXT NOT NULL DEFAULT 'convergence',
    status TEXT NOT NULL DEFAULT 'completed' CHECK(status IN ('running', 'completed', 'failed')),
    canonical_layer TEXT NOT NULL DEFAULT 'quellfin_runtime_registry',
    input_fingerprint TEXT NOT NULL,
    summary_json TEXT NOT NULL DEFAULT '{}',
    report_json TEXT NOT NULL DEFAULT '{}',
    created_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id)
);

CREATE TABLE IF NOT EXISTS quality_remediation_action (
    action_id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    ontology_id TEXT,
    issue_type TEXT NOT NULL,
    severity TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 0.5,
    reason TEXT NOT NULL,
    schema_id TEXT,
    entity_type TEXT,
    projection_id TEXT,
    evidence_json TEXT NOT NULL DEFAULT '{}',
    mcp_tool TEXT,
    tool_args_json TEXT NOT NULL DEFAULT '{}',
    execution_mode TEXT NOT NULL
        CHECK(execution_mode IN ('diagnostic_only', 'manual', 'auto_safe', 'auto_allowed')),
    idempotency_key TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'proposed'
        CHECK(status IN ('proposed', 'approved', 'rejected', 'applied', 'failed', 'skipped')),
    decision_actor TEXT,
    decision_note TEXT,
    result_json TEXT NOT NULL DEFAULT '{}',
    created_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    decided_at_unix INTEGER,
    applied_at_unix INTEGER,
    FOREIGN KEY(run_id) REFERENCES quality_convergence_run(run_id),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id)
);

-- Agent facts and proposed schema changes

CREATE TABLE IF NOT EXISTS agent_facts (
    id TEXT PRIMARY KEY,
    schema_id TEXT NOT NULL,
    content TEXT NOT NULL,
    facets TEXT NOT NULL DEFAULT '{}',
    facets_json TEXT NOT NULL DEFAULT '{}',
    embedding_blob BLOB,
    embedding TEXT,
    created_by TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    created_at_unix INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at_unix INTEGER NOT NULL DEFAULT 0,
    version INTEGER NOT NULL DEFAULT 1,
    supersedes TEXT,
    valid_from_unix INTEGER,
    valid_until_unix INTEGER,
    workspace_id TEXT NOT NULL DEFAULT 'default',
    source_ref TEXT,
    doc_id INTEGER UNIQUE
);

CREATE TABLE IF NOT EXISTS pending_migrations (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    sql TEXT NOT NULL,
    sync_spec TEXT,
    rationale TEXT,
    preview_trigger TEXT,
    proposed_by TEXT,
    approved_by TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    proposed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    approved_at TEXT,
    executed_at TEXT,
    semantic_spec TEXT,
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id)
);

-- Projections

CREATE TABLE IF NOT EXISTS projections (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    scope TEXT,
    proj_type TEXT NOT NULL,
    content TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 0.5,
    source_ref TEXT,
    source_type TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    created_at_unix INTEGER NOT NULL DEFAULT 0,
    expires_at_unix INTEGER
);

-- Answer artifacts

CREATE TABLE IF NOT EXISTS loomcore_answer_artifacts (
    artifact_id TEXT PRIMARY KEY,
    slug TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    agent_id TEXT,
    scope TEXT,
    artifact_kind TEXT NOT NULL CHECK (artifact_kind IN ('analysis_plan', 'live_answer_view',
        'answer_snapshot', 'evidence_pack')),
    public_label_key TEXT,
    public_label TEXT NOT NULL,
    lifecycle TEXT NOT NULL
        CHECK (lifecycle IN ('draft', 'active', 'frozen', 'stale', 'archived', 'deleted')),
    state TEXT NOT NULL,
    current_version INTEGER NOT NULL DEFAULT 1 CHECK (current_version >= 1),
    payload_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(payload_json)),
    legacy_ref TEXT,
    created_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    CHECK ( (artifact_kind = 'analysis_plan' AND agent_id IS NOT NULL AND scope IS NOT NULL)
        OR (artifact_kind IN ('live_answer_view', 'answer_snapshot'))
        OR (artifact_kind = 'evidence_pack'
            AND json_extract(payload_json, '$.parent_artifact_id') IS NOT NULL) )
);

CREATE TABLE IF NOT EXISTS loomcore_answer_events (
    event_id TEXT PRIMARY KEY,
    artifact_id TEXT NOT NULL,
    event_kind TEXT NOT NULL CHECK (event_kind = 'answer_update_event'),
    from_version INTEGER,
    to_version INTEGER,
    signal_json TEXT NOT NULL CHECK (json_valid(signal_json)),
    created_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY(artifact_id) REFERENCES loomcore_answer_artifacts(artifact_id)
);

-- Agent state

CREATE TABLE IF NOT EXISTS agent_state (
    agent_id TEXT PRIMARY KEY,
    health TEXT NOT NULL DEFAULT 'GREEN',
    state TEXT NOT NULL DEFAULT 'IDLE',
    metrics_json TEXT NOT NULL DEFAULT '{}',
    updated_at_unix INTEGER NOT NULL DEFAULT 0
);

-- Projection types

CREATE TABLE IF NOT EXISTS projection_types (
    type_name TEXT PRIMARY KEY,
    compatibility_aliases TEXT NOT NULL DEFAULT '[]',
    rank_bias REAL NOT NULL DEFAULT 0.9,
    pack_priority INTEGER NOT NULL DEFAULT 100,
    next_hop_multiplier REAL NOT NULL DEFAULT 0.8,
    structured INTEGER NOT NULL DEFAULT 0
);

-- Queue

CREATE TABLE IF NOT EXISTS queue_registry (
    queue_name TEXT PRIMARY KEY,
    created_at_unix INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE TABLE IF NOT EXISTS queue_messages (
    msg_id INTEGER PRIMARY KEY AUTOINCREMENT,
    queue_name TEXT NOT NULL,
    read_ct INTEGER NOT NULL DEFAULT 0,
    enqueued_at_unix INTEGER NOT NULL,
    vt_until_unix INTEGER,
    archived INTEGER NOT NULL DEFAULT 0,
    archived_at_unix INTEGER,
    deleted INTEGER NOT NULL DEFAULT 0,
    deleted_at_unix INTEGER,
    message TEXT NOT NULL,
    FOREIGN KEY(queue_name) REFERENCES queue_registry(queue_name)
);

-- Memory

CREATE TABLE IF NOT EXISTS memory_items (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    source_type TEXT,
    source_ref TEXT,
    content TEXT,
    created_at_unix INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS memory_projections (
    id TEXT PRIMARY KEY,
    item_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    projection_type TEXT NOT NULL,
    content TEXT NOT NULL,
    rank_hint REAL,
    confidence REAL NOT NULL DEFAULT 1.0,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    facets_json TEXT NOT NULL DEFAULT '{}',
    created_at_unix INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY(item_id) REFERENCES memory_items(id)
);

CREATE TABLE IF NOT EXISTS memory_edges (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    node_from TEXT NOT NULL,
    node_to TEXT NOT NULL,
    edge_type TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 1.0,
    created_at_unix INTEGER NOT NULL DEFAULT 0
);

-- Search index

CREATE TABLE IF NOT EXISTS search_documents (
    table_id INTEGER NOT NULL,
    doc_id INTEGER NOT NULL,
    content TEXT NOT NULL,
    language TEXT NOT NULL DEFAULT 'english',
    PRIMARY KEY(table_id, doc_id)
);

CREATE TABLE IF NOT EXISTS search_fts_docs (
    fts_rowid INTEGER PRIMARY KEY,
    table_id INTEGER NOT NULL,
    doc_id INTEGER NOT NULL,
    UNIQUE(table_id, doc_id)
);

CREATE VIRTUAL TABLE IF NOT EXISTS search_fts USING fts5(content);

CREATE TABLE IF NOT EXISTS search_embeddings (
    table_id INTEGER NOT NULL,
    doc_id INTEGER NOT NULL,
    dimensions INTEGER NOT NULL,
    embedding_blob BLOB NOT NULL,
    PRIMARY KEY(table_id, doc_id),
    FOREIGN KEY(table_id, doc_id) REFERENCES search_documents(table_id, doc_id)
);

CREATE TABLE IF NOT EXISTS search_document_stats (
    table_id INTEGER NOT NULL,
    doc_id INTEGER NOT NULL,
    document_length INTEGER NOT NULL,
    unique_terms INTEGER NOT NULL,
    PRIMARY KEY(table_id, doc_id)
);

CREATE TABLE IF NOT EXISTS search_collection_stats (
    table_id INTEGER PRIMARY KEY,
    total_documents INTEGER NOT NULL,
    total_document_length INTEGER NOT NULL DEFAULT 0,
    avg_document_length REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS search_term_stats (
    table_id INTEGER NOT NULL,
    term_hash INTEGER NOT NULL,
    document_frequency INTEGER NOT NULL,
    PRIMARY KEY(table_id, term_hash)
);

CREATE TABLE IF NOT EXISTS search_term_frequencies (
    table_id INTEGER NOT NULL,
    doc_id INTEGER NOT NULL,
    term_hash INTEGER NOT NULL,
    frequency INTEGER NOT NULL,
    PRIMARY KEY(table_id, doc_id, term_hash)
);

CREATE TABLE IF NOT EXISTS search_postings (
    table_id INTEGER NOT NULL,
    term_hash INTEGER NOT NULL,
    posting_blob BLOB NOT NULL,
    PRIMARY KEY(table_id, term_hash)
);

CREATE TABLE IF NOT EXISTS bm25_sync_triggers (
    table_id INTEGER PRIMARY KEY,
    id_column TEXT NOT NULL,
    content_column TEXT NOT NULL,
    language TEXT NOT NULL DEFAULT 'english',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- Stopwords

CREATE TABLE IF NOT EXISTS bm25_stopwords (
    language TEXT NOT NULL,
    word TEXT NOT NULL,
    normalized_word TEXT NOT NULL,
    source TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY(language, normalized_word)
);

-- Holds a row once bm25_stopwords has changed since the installer last compared its bundled rows
-- with the seed's; its triggers write it, the installer empties it.
CREATE TABLE IF NOT EXISTS bm25_stopwords_edits (
    id INTEGER PRIMARY KEY
);

-- Security signals and alerts

CREATE TABLE IF NOT EXISTS signal_raw (
    id TEXT PRIMARY KEY,
    emitter_id TEXT NOT NULL,
    asset_ref TEXT,
    platform_ref TEXT,
    event_type TEXT,
    severity_raw INTEGER NOT NULL DEFAULT 1,
    ttp_hint_json TEXT,
    scenario_id TEXT,
    raw_payload_json TEXT,
    status TEXT NOT NULL DEFAULT 'PENDING',
    ts_unix INTEGER NOT NULL,
    promoted INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS alert_enriched (
    id TEXT PRIMARY KEY,
    signal_id TEXT NOT NULL,
    ttp_ids_json TEXT,
    kill_chain_pos TEXT,
    severity_ai TEXT NOT NULL DEFAULT 'LOW',
    blast_radius_json TEXT,
    confidence REAL NOT NULL DEFAULT 0,
    llm_summary TEXT,
    scenario_id TEXT,
    status TEXT NOT NULL DEFAULT 'TRIAGED',
    ts_unix INTEGER NOT NULL,
    escalated INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (signal_id) REFERENCES signal_raw(id)
);

CREATE TABLE IF NOT EXISTS alert_escalated (
    id TEXT PRIMARY KEY,
    enriched_id TEXT NOT NULL,
    title TEXT NOT NULL,
    severity TEXT NOT NULL,
    recommended_action TEXT,
    status TEXT NOT NULL DEFAULT 'OPEN',
    operator_notes TEXT,
    scenario_id TEXT,
    ts_created_unix INTEGER NOT NULL,
    ts_closed_unix INTEGER,
    FOREIGN KEY (enriched_id) REFERENCES alert_enriched(id)
);

-- Collections

CREATE TABLE IF NOT EXISTS collections (
    collection_id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    name TEXT NOT NULL,
    key_kind TEXT NOT NULL DEFAULT 'integer',
    chunk_bits INTEGER NOT NULL DEFAULT 8,
    default_language TEXT NOT NULL DEFAULT 'english',
    status TEXT NOT NULL DEFAULT 'active',
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(workspace_id, name),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id)
);

CREATE TABLE IF NOT EXISTS collection_ontologies (
    workspace_id TEXT NOT NULL,
    collection_id TEXT NOT NULL,
    ontology_id TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'primary',
    attached_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY(workspace_id, collection_id, ontology_id),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(collection_id) REFERENCES collections(collection_id),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id)
);

-- Ontologies

CREATE TABLE IF NOT EXISTS ontologies (
    ontology_id TEXT PRIMARY KEY,
    workspace_id TEXT,
    name TEXT NOT NULL,
    version TEXT NOT NULL DEFAULT '1.0.0',
    frozen INTEGER NOT NULL DEFAULT 0,
    source_kind TEXT NOT NULL DEFAULT 'constructed',
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(workspace_id, name),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id)
);

CREATE TABLE IF NOT EXISTS ontology_namespaces (
    ontology_id TEXT NOT NULL,
    namespace TEXT NOT NULL,
    label TEXT,
    parent_namespace TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY(ontology_id, namespace),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id)
);

CREATE TABLE IF NOT EXISTS ontology_dimensions (
    ontology_id TEXT NOT NULL,
    namespace TEXT NOT NULL,
    dimension TEXT NOT NULL,
    value_type TEXT NOT NULL DEFAULT 'text',
    is_multi INTEGER NOT NULL DEFAULT 0,
    hierarchy_kind TEXT NOT NULL DEFAULT 'flat',
    metadata_json TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY(ontology_id, namespace, dimension),
    FOREIGN KEY(ontology_id, namespace) REFERENCES ontology_namespaces(ontology_id, namespace)
);

CREATE TABLE IF NOT EXISTS ontology_values (
    ontology_id TEXT NOT NULL,
    namespace TEXT NOT NULL,
    dimension TEXT NOT NULL,
    value_id INTEGER NOT NULL,
    value TEXT NOT NULL,
    parent_value_id INTEGER,
    label TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY(ontology_id, namespace, dimension, value_id),
    UNIQUE(ontology_id, namespace, dimension, value),
    FOREIGN KEY(ontology_id, namespace, dimension)
        REFERENCES ontology_dimensions(ontology_id, namespace, dimension)
);

CREATE TABLE IF NOT EXISTS ontology_entity_types (
    ontology_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    label TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY(ontology_id, entity_type),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id)
);

CREATE TABLE IF NOT EXISTS ontology_edge_types (
    ontology_id TEXT NOT NULL,
    edge_type TEXT NOT NULL,
    directed INTEGER NOT NULL DEFAULT 1,
    source_entity_type TEXT,
    target_entity_type TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY(ontology_id, edge_type),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id)
);

CREATE TABLE IF NOT EXISTS ontology_entities_raw (
    ontology_id TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    entity_type TEXT NOT NULL,
    name TEXT NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY(ontology_id, entity_id),
    UNIQUE(ontology_id, entity_type, name),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id)
);

CREATE TABLE IF NOT EXISTS ontology_relations_raw (
    ontology_id TEXT NOT NULL,
    relation_id INTEGER NOT NULL,
    edge_type TEXT NOT NULL,
    source_entity_id INTEGER NOT NULL,
    target_entity_id INTEGER NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY(ontology_id, relation_id),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id)
);

CREATE TABLE IF NOT EXISTS ontology_triples_raw (
    ontology_id TEXT NOT NULL,
    triple_index INTEGER NOT NULL,
    subject_kind TEXT NOT NULL CHECK(subject_kind IN ('iri', 'blank')),
    subject TEXT NOT NULL,
    predicate TEXT NOT NULL,
    object_kind TEXT NOT NULL CHECK(object_kind IN ('iri', 'blank', 'literal')),
    object_value TEXT NOT NULL,
    object_datatype TEXT,
    object_language TEXT,
    source_line TEXT NOT NULL,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY(ontology_id, triple_index),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id)
);

-- Raw records

CREATE TABLE IF NOT EXISTS documents_raw (
    workspace_id TEXT NOT NULL,
    collection_id TEXT NOT NULL,
    doc_id INTEGER NOT NULL,
    doc_nanoid TEXT NOT NULL DEFAULT '',
    content TEXT NOT NULL DEFAULT '',
    language TEXT,
    source_ref TEXT,
    summary TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY(workspace_id, collection_id, doc_id),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(collection_id) REFERENCES collections(collection_id)
);

CREATE TABLE IF NOT EXISTS chunks_raw (
    workspace_id TEXT NOT NULL,
    collection_id TEXT NOT NULL,
    doc_id INTEGER NOT NULL,
    chunk_index INTEGER NOT NULL,
    content TEXT NOT NULL DEFAULT '',
    language TEXT,
    offset_start INTEGER,
    offset_end INTEGER,
    strategy TEXT,
    token_count INTEGER,
    parent_chunk_index INTEGER,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY(workspace_id, collection_id, doc_id, chunk_index),
    FOREIGN KEY(workspace_id, collection_id, doc_id)
        REFERENCES documents_raw(workspace_id, collection_id, doc_id)
);

CREATE TABLE IF NOT EXISTS documents_raw_vector (
    workspace_id TEXT NOT NULL,
    collection_id TEXT NOT NULL,
    doc_id INTEGER NOT NULL,
    dim INTEGER NOT NULL,
    embedding_blob BLOB NOT NULL,
    PRIMARY KEY(workspace_id, collection_id, doc_id),
    FOREIGN KEY(workspace_id, collection_id, doc_id)
        REFERENCES documents_raw(workspace_id, collection_id, doc_id)
);

CREATE TABLE IF NOT EXISTS chunks_raw_vector (
    workspace_id TEXT NOT NULL,
    collection_id TEXT NOT NULL,
    doc_id INTEGER NOT NULL,
    chunk_index INTEGER NOT NULL,
    dim INTEGER NOT NULL,
    embedding_blob BLOB NOT NULL,
    PRIMARY KEY(workspace_id, collection_id, doc_id, chunk_index),
    FOREIGN KEY(workspace_id, collection_id, doc_id, chunk_index)
        REFERENCES chunks_raw(workspace_id, collection_id, doc_id, chunk_index)
);

CREATE TABLE IF NOT EXISTS facet_assignments_raw (
    workspace_id TEXT NOT NULL,
    collection_id TEXT NOT NULL,
    target_kind TEXT NOT NULL CHECK(target_kind IN ('doc','chunk')),
    doc_id INTEGER NOT NULL,
    chunk_index INTEGER NOT NULL DEFAULT -1,
    ontology_id TEXT NOT NULL,
    namespace TEXT NOT NULL,
    dimension TEXT NOT NULL,
    value TEXT NOT NULL,
    value_id INTEGER,
    weight REAL NOT NULL DEFAULT 1.0,
    source TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY(workspace_id, collection_id, target_kind, doc_id, chunk_index, ontology_id,
        namespace, dimension, value),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(collection_id) REFERENCES collections(collection_id),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id)
);

CREATE TABLE IF NOT EXISTS entities_raw (
    workspace_id TEXT NOT NULL,
    ontology_id TEXT NOT NULL,
    entity_id INTEGER PRIMARY KEY AUTOINCREMENT,
    external_id TEXT,
    entity_type TEXT NOT NULL,
    name TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 1.0,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(workspace_id, external_id),
    UNIQUE(workspace_id, entity_type, name),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id)
);

CREATE TABLE IF NOT EXISTS entity_aliases_raw (
    workspace_id TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    term TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 1.0,
    PRIMARY KEY(workspace_id, entity_id, term),
    FOREIGN KEY(entity_id) REFERENCES entities_raw(entity_id)
);

CREATE TABLE IF NOT EXISTS relations_raw (
    workspace_id TEXT NOT NULL,
    ontology_id TEXT NOT NULL,
    relation_id INTEGER PRIMARY KEY AUTOINCREMENT,
    external_id TEXT,
    edge_type TEXT NOT NULL,
    source_entity_id INTEGER NOT NULL,
    target_entity_id INTEGER NOT NULL,
    valid_from TEXT,
    valid_to TEXT,
    confidence REAL NOT NULL DEFAULT 1.0,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(workspace_id, external_id),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id),
    FOREIGN KEY(source_entity_id) REFERENCES entities_raw(entity_id),
    FOREIGN KEY(target_entity_id) REFERENCES entities_raw(entity_id)
);

CREATE TABLE IF NOT EXISTS relation_properties_raw (
    workspace_id TEXT NOT NULL,
    relation_id INTEGER NOT NULL,
    property_key TEXT NOT NULL,
    value_type TEXT NOT NULL CHECK(value_type IN ( 'text', 'number', 'percentage_bp',
        'money_minor', 'date_unix', 'doc_ref', 'uri')),
    value_text TEXT,
    value_number REAL,
    value_integer INTEGER,
    ref_doc_id INTEGER,
    currency TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CHECK (currency IS NULL OR value_type = 'money_minor'),
    PRIMARY KEY (workspace_id, relation_id, property_key),
    FOREIGN KEY (workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY (relation_id) REFERENCES relations_raw(relation_id)
);

CREATE TABLE IF NOT EXISTS entity_documents_raw (
    workspace_id TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    collection_id TEXT NOT NULL,
    doc_id INTEGER NOT NULL,
    role TEXT,
    confidence REAL NOT NULL DEFAULT 1.0,
    PRIMARY KEY(workspace_id, entity_id, collection_id, doc_id),
    FOREIGN KEY(entity_id) REFERENCES entities_raw(entity_id),
    FOREIGN KEY(workspace_id, collection_id, doc_id)
        REFERENCES documents_raw(workspace_id, collection_id, doc_id)
);

CREATE TABLE IF NOT EXISTS entity_chunks_raw (
    workspace_id TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    collection_id TEXT NOT NULL,
    doc_id INTEGER NOT NULL,
    chunk_index INTEGER NOT NULL,
    role TEXT,
    confidence REAL NOT NULL DEFAULT 1.0,
    PRIMARY KEY(workspace_id, entity_id, collection_id, doc_id, chunk_index),
    FOREIGN KEY(entity_id) REFERENCES entities_raw(entity_id),
    FOREIGN KEY(workspace_id, collection_id, doc_id, chunk_index)
        REFERENCES chunks_raw(workspace_id, collection_id, doc_id, chunk_index)
);

-- Links

CREATE TABLE IF NOT EXISTS document_links_raw (
    workspace_id TEXT NOT NULL,
    link_id INTEGER NOT NULL,
    ontology_id TEXT NOT NULL,
    edge_type TEXT NOT NULL,
    source_collection_id TEXT NOT NULL,
    source_doc_id INTEGER NOT NULL,
    source_chunk_index INTEGER,
    target_collection_id TEXT NOT NULL,
    target_doc_id INTEGER NOT NULL,
    target_chunk_index INTEGER,
    weight REAL NOT NULL DEFAULT 1.0,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    source TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY(workspace_id, link_id),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id),
    FOREIGN KEY(workspace_id, source_collection_id, source_doc_id)
        REFERENCES documents_raw(workspace_id, collection_id, doc_id),
    FOREIGN KEY(workspace_id, target_collection_id, target_doc_id)
        REFERENCES documents_raw(workspace_id, collection_id, doc_id)
);

CREATE TABLE IF NOT EXISTS external_links_raw (
    workspace_id TEXT NOT NULL,
    link_id INTEGER NOT NULL,
    source_collection_id TEXT NOT NULL,
    source_doc_id INTEGER NOT NULL,
    source_chunk_index INTEGER,
    target_uri TEXT NOT NULL,
    edge_type TEXT NOT NULL DEFAULT 'external_link',
    weight REAL NOT NULL DEFAULT 1.0,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY(workspace_id, link_id),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(workspace_id, source_collection_id, source_doc_id)
        REFERENCES documents_raw(workspace_id, collection_id, doc_id)
);
)sql";

// Runs after the column migrations, since it names columns they may add. Within it, the DELETE on
// facet_value_nodes must stay ahead of the unique index, which cannot be built over duplicates.
// The new doc_id of a fact is MAX + 1 over the table: 8 when the highest is 7, and 1 when no fact
// has a number yet, because MAX is then NULL and becomes 0. The update triggers on workspaces and
// agent_facts write their own table without a WHEN, so they depend on SQLite's recursive_triggers
// staying off, its default; with it on they would fire themselves again.
constexpr std::string_view kInstallIndexesSql = R"sql(
-- Workspaces and the workspace semantic model

-- workspace_id is the name other tables reference; it defaults to id. The two profile columns
-- are kept in step: whichever one is empty is filled from the other.
CREATE TRIGGER IF NOT EXISTS trg_sync_workspace_compat_after_insert
AFTER INSERT ON workspaces
BEGIN
    UPDATE workspaces
    SET workspace_id = COALESCE(NEW.workspace_id, NEW.id),
        domain_profile_json =
            COALESCE(NULLIF(NEW.domain_profile_json, '{}'), NEW.domain_profile, '{}'),
        domain_profile = COALESCE(NEW.domain_profile, NULLIF(NEW.domain_profile_json, '{}')),
        updated_at = CURRENT_TIMESTAMP
    WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_sync_workspace_compat_after_update
AFTER UPDATE ON workspaces
BEGIN
    UPDATE workspaces
    SET workspace_id = COALESCE(NEW.workspace_id, NEW.id),
        domain_profile_json =
            COALESCE(NULLIF(NEW.domain_profile_json, '{}'), NEW.domain_profile, '{}'),
        domain_profile = COALESCE(NEW.domain_profile, NULLIF(NEW.domain_profile_json, '{}')),
        updated_at = CURRENT_TIMESTAMP
    WHERE id = NEW.id;
END;

CREATE INDEX IF NOT EXISTS column_semantics_table_id_idx ON column_semantics(table_id);
CREATE INDEX IF NOT EXISTS relation_semantics_source_table_idx
    ON relation_semantics(source_table_id);
CREATE INDEX IF NOT EXISTS relation_semantics_target_table_idx
    ON relation_semantics(target_table_id);
CREATE INDEX IF NOT EXISTS source_mappings_target_table_idx ON source_mappings(target_table_id);
CREATE INDEX IF NOT EXISTS structured_import_provenance_table_idx
    ON structured_import_provenance(workspace_id, table_id);

-- Facets

-- Files written before the unique index existed may hold duplicate value nodes; the oldest
-- row of each value wins.
DELETE FROM facet_value_nodes
WHERE rowid NOT IN (
    SELECT MIN(rowid) FROM facet_value_nodes GROUP BY table_id, facet_id, facet_value
);
CREATE UNIQUE INDEX IF NOT EXISTS facet_value_nodes_value_uidx
    ON facet_value_nodes(table_id, facet_id, facet_value);
-- The merge reads and then deletes the pending deltas of a table (delta <> 0). Through the key
-- every delta costs a table look-up in key order, which is random in the table; this index
-- holds only pending deltas and hands out their rows in table order.
CREATE INDEX IF NOT EXISTS facet_deltas_pending_idx
    ON facet_deltas(table_id) WHERE delta <> 0;

-- Graph

CREATE INDEX IF NOT EXISTS graph_entity_name_idx ON graph_entity(name);
CREATE INDEX IF NOT EXISTS graph_entity_projection_id_idx
    ON graph_entity(workspace_id, entity_type, json_extract(metadata_json, '$.projection_id'))
    WHERE json_extract(metadata_json, '$.projection_id') IS NOT NULL;
CREATE INDEX IF NOT EXISTS graph_entity_metric_idx
    ON graph_entity(workspace_id, entity_type, json_extract(metadata_json, '$.metric'))
    WHERE json_extract(metadata_json, '$.metric') IS NOT NULL;
CREATE INDEX IF NOT EXISTS graph_entity_alias_entity_idx ON graph_entity_alias(entity_id);
CREATE INDEX IF NOT EXISTS graph_relation_workspace_id_idx ON graph_relation(workspace_id);
CREATE INDEX IF NOT EXISTS graph_relation_source_id_idx ON graph_relation(source_id, relation_id);
CREATE INDEX IF NOT EXISTS graph_relation_target_id_idx ON graph_relation(target_id, relation_id);
-- The degree counts ask for the live relations of every endpoint; with deprecated_at in the key
-- they read the index alone instead of one table row per relation.
CREATE INDEX IF NOT EXISTS graph_relation_source_live_idx
    ON graph_relation(source_id, deprecated_at);
CREATE INDEX IF NOT EXISTS graph_relation_target_live_idx
    ON graph_relation(target_id, deprecated_at);
CREATE INDEX IF NOT EXISTS grp_key_text_idx
    ON graph_relation_property(property_key, value_text)
    WHERE value_text IS NOT NULL;
CREATE INDEX IF NOT EXISTS grp_key_int_idx
    ON graph_relation_property(property_key, value_integer)
    WHERE value_integer IS NOT NULL;
CREATE INDEX IF NOT EXISTS grp_key_num_idx
    ON graph_relation_property(property_key, value_number)
    WHERE value_number IS NOT NULL;
CREATE INDEX IF NOT EXISTS grp_doc_ref_idx
    ON graph_relation_property(ref_doc_id)
    WHERE ref_doc_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS graph_entity_chunk_source_idx
    ON graph_entity_chunk(workspace_id, collection_id, doc_id, chunk_index);
-- The bundle import's purge removes a workspace's document links by their facet table as well as
-- by their entity; without this the table-id half of that filter reads the whole table.
CREATE INDEX IF NOT EXISTS graph_entity_document_table_idx ON graph_entity_document(table_id);

-- Gap rules, rule evaluations and quality convergence

CREATE INDEX IF NOT EXISTS graph_gap_rules_lookup_idx
    ON graph_gap_rules(ontology_id, workspace_id, enabled);
CREATE INDEX IF NOT EXISTS graph_rule_evaluations_state_idx
    ON graph_rule_evaluations(workspace_id, ontology_id, state);
CREATE UNIQUE INDEX IF NOT EXISTS graph_rule_events_idempotency_idx
    ON graph_rule_events(workspace_id, idempotency_key);
CREATE INDEX IF NOT EXISTS graph_rule_events_lookup_idx
    ON graph_rule_events(workspace_id, ontology_id, rule_id, created_at_unix DESC);
-- The events listing reads a workspace's newest events first; read backwards this index gives
-- that order (creation time, then the later insert), so a listing of 200 reads 200 entries
-- instead of sorting every event the workspace and ontology have.
CREATE INDEX IF NOT EXISTS graph_rule_events_recent_idx
    ON graph_rule_events(workspace_id, ontology_id, created_at_unix);
-- Removing an entity or a rule makes the foreign key checks look for the evaluations and events
-- that still name it; without an index on the naming column each row removed reads those of every
-- workspace, and a graph rebuild or a rule deletion costs as much again per row.
CREATE INDEX IF NOT EXISTS graph_rule_evaluations_subject_idx
    ON graph_rule_evaluations(subject_entity_id);
CREATE INDEX IF NOT EXISTS graph_rule_evaluations_rule_idx ON graph_rule_evaluations(rule_id);
CREATE INDEX IF NOT EXISTS graph_rule_events_subject_idx ON graph_rule_events(subject_entity_id);
CREATE INDEX IF NOT EXISTS graph_rule_events_rule_idx ON graph_rule_events(rule_id);
CREATE INDEX IF NOT EXISTS quality_convergence_run_workspace_idx
    ON quality_convergence_run(workspace_id, created_at_unix DESC);
CREATE INDEX IF NOT EXISTS quality_remediation_action_run_idx
    ON quality_remediation_action(run_id, status, severity);
CREATE UNIQUE INDEX IF NOT EXISTS quality_remediation_action_idempotency_idx
    ON quality_remediation_action(workspace_id, idempotency_key);

-- Agent facts

CREATE UNIQUE INDEX IF NOT EXISTS agent_facts_source_ref_workspace_uniq
    ON agent_facts(source_ref, workspace_id)
    WHERE source_ref IS NOT NULL;
CREATE INDEX IF NOT EXISTS agent_facts_workspace_schema_idx ON agent_facts(workspace_id, schema_id);
CREATE INDEX IF NOT EXISTS agent_facts_entity_ref_idx
    ON agent_facts(workspace_id, json_extract(facets_json, '$.entity_id'))
    WHERE json_extract(facets_json, '$.entity_id') IS NOT NULL;

-- facets and facets_json hold the same object under two names: whichever one is '{}' takes the
-- other's value. A fact written without doc_id gets the next number over the whole table.
CREATE TRIGGER IF NOT EXISTS trg_sync_agent_facts_compat_after_insert
AFTER INSERT ON agent_facts
WHEN NEW.doc_id IS NULL OR NEW.facets IS NOT NEW.facets_json
BEGIN
    UPDATE agent_facts
    SET facets = COALESCE(NULLIF(NEW.facets, '{}'), NEW.facets_json, '{}'),
        facets_json = COALESCE(NULLIF(NEW.facets_json, '{}'), NEW.facets, '{}'),
        doc_id = COALESCE(NEW.doc_id, (SELECT COALESCE(MAX(doc_id), 0) + 1 FROM agent_facts)),
        updated_at = CURRENT_TIMESTAMP
    WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS trg_sync_agent_facts_compat_after_update
AFTER UPDATE ON agent_facts
BEGIN
    UPDATE agent_facts
    SET facets = COALESCE(NULLIF(NEW.facets, '{}'), NEW.facets_json, '{}'),
        facets_json = COALESCE(NULLIF(NEW.facets_json, '{}'), NEW.facets, '{}'),
        updated_at = CURRENT_TIMESTAMP
    WHERE id = NEW.id;
END;

-- Projections

CREATE INDEX IF NOT EXISTS idx_proj_agent ON projections(agent_id, status);
CREATE INDEX IF NOT EXISTS idx_proj_scope ON projections(scope) WHERE scope IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_proj_scope_null ON projections(scope) WHERE scope IS NULL;
CREATE INDEX IF NOT EXISTS idx_proj_type_weight ON projections(proj_type, weight DESC);
CREATE INDEX IF NOT EXISTS idx_proj_expires
    ON projections(expires_at_unix)
    WHERE expires_at_unix IS NOT NULL;

-- Answer artifacts

CREATE UNIQUE INDEX IF NOT EXISTS loomcore_answer_artifacts_workspace_uidx
    ON loomcore_answer_artifacts(workspace_id, artifact_kind, slug)
    WHERE artifact_kind IN ('analysis_plan', 'live_answer_view', 'answer_snapshot');
CREATE UNIQUE INDEX IF NOT EXISTS loomcore_answer_artifacts_agent_uidx
    ON loomcore_answer_artifacts(workspace_id, agent_id, scope, artifact_kind, slug)
    WHERE artifact_kind = 'analysis_plan';
CREATE UNIQUE INDEX IF NOT EXISTS loomcore_answer_artifacts_legacy_uidx
    ON loomcore_answer_artifacts(legacy_ref)
    WHERE legacy_ref IS NOT NULL;
CREATE INDEX IF NOT EXISTS loomcore_answer_artifacts_workspace_idx
    ON loomcore_answer_artifacts(workspace_id, artifact_kind, lifecycle);
CREATE INDEX IF NOT EXISTS loomcore_answer_events_artifact_idx
    ON loomcore_answer_events(artifact_id, created_at_unix DESC);

-- Projection types

-- The built-in types are restored to their seed values on every install.
INSERT INTO projection_types
    (type_name, compatibility_aliases, rank_bias, pack_priority, next_hop_multiplier, structured)
VALUES
    ('FACT', '["canonical","proposition"]', 1.3, 1, 1.2, 1),
    ('GOAL', '["canonical","proposition"]', 1.2, 1, 1.1, 1),
    ('CONSTRAINT', '["proposition"]', 1.0, 2, 1.0, 1),
    ('STEP', '["proposition"]', 0.9, 2, 0.9, 1),
    ('NOTE', '["raw"]', 0.7, 3, 0.6, 0)
ON CONFLICT(type_name) DO UPDATE SET
    compatibility_aliases = excluded.compatibility_aliases,
    rank_bias = excluded.rank_bias,
    pack_priority = excluded.pack_priority,
    next_hop_multiplier = excluded.next_hop_multiplier,
    structured = excluded.structured;

-- Queue

CREATE INDEX IF NOT EXISTS idx_queue_messages_active
    ON queue_messages(queue_name, archived, deleted, vt_until_unix, msg_id);
-- The read takes the oldest visible live messages: in msg_id order, the visibility time beside
-- it, so a backlog is neither sorted nor read row by row to find the first few; the lease then
-- finds its messages by msg_id. Only live messages are indexed, so the archived history adds
-- nothing to it. archived and deleted stay in the key although they are constant in it: the
-- planner, which has no statistics, takes an index for the lease only when it matches more of
-- the lease's equalities than idx_queue_messages_active does.
CREATE INDEX IF NOT EXISTS idx_queue_messages_visible
    ON queue_messages(queue_name, archived, deleted, msg_id, vt_until_unix)
    WHERE archived = 0 AND deleted = 0;

-- Memory

CREATE INDEX IF NOT EXISTS memory_projections_user_idx ON memory_projections(user_id);
CREATE INDEX IF NOT EXISTS memory_edges_user_idx ON memory_edges(user_id);

-- Stopwords

CREATE INDEX IF NOT EXISTS bm25_stopwords_source_idx ON bm25_stopwords(language, source);

-- Any row written, however it is written, marks the table edited: an edit in place keeps the row
-- count and the rowids, which is all the installer's quick check sees of the rows themselves.
CREATE TRIGGER IF NOT EXISTS trg_bm25_stopwords_edited_after_insert
AFTER INSERT ON bm25_stopwords
BEGIN
    INSERT OR IGNORE INTO bm25_stopwords_edits (id) VALUES (1);
END;
CREATE TRIGGER IF NOT EXISTS trg_bm25_stopwords_edited_after_update
AFTER UPDATE ON bm25_stopwords
BEGIN
    INSERT OR IGNORE INTO bm25_stopwords_edits (id) VALUES (1);
END;
CREATE TRIGGER IF NOT EXISTS trg_bm25_stopwords_edited_after_delete
AFTER DELETE ON bm25_stopwords
BEGIN
    INSERT OR IGNORE INTO bm25_stopwords_edits (id) VALUES (1);
END;

-- Security signals and alerts

CREATE INDEX IF NOT EXISTS idx_signal_raw_ts ON signal_raw(ts_unix DESC);
CREATE INDEX IF NOT EXISTS idx_signal_raw_event_type ON signal_raw(event_type);
CREATE INDEX IF NOT EXISTS idx_signal_raw_severity_raw ON signal_raw(severity_raw);
CREATE INDEX IF NOT EXISTS idx_signal_raw_emitter_id ON signal_raw(emitter_id);
CREATE INDEX IF NOT EXISTS idx_signal_raw_asset_ref ON signal_raw(asset_ref);
CREATE INDEX IF NOT EXISTS idx_signal_raw_scenario_id ON signal_raw(scenario_id);
CREATE INDEX IF NOT EXISTS idx_signal_raw_status ON signal_raw(status);
CREATE INDEX IF NOT EXISTS idx_alert_enriched_ts ON alert_enriched(ts_unix DESC);
CREATE INDEX IF NOT EXISTS idx_alert_enriched_severity_ai ON alert_enriched(severity_ai);
CREATE INDEX IF NOT EXISTS idx_alert_enriched_kill_chain ON alert_enriched(kill_chain_pos);
CREATE INDEX IF NOT EXISTS idx_alert_enriched_signal_id ON alert_enriched(signal_id);
CREATE INDEX IF NOT EXISTS idx_alert_enriched_scenario_id ON alert_enriched(scenario_id);
CREATE INDEX IF NOT EXISTS idx_alert_escalated_ts_created ON alert_escalated(ts_created_unix DESC);
CREATE INDEX IF NOT EXISTS idx_alert_escalated_severity ON alert_escalated(severity);
CREATE INDEX IF NOT EXISTS idx_alert_escalated_status ON alert_escalated(status);
CREATE INDEX IF NOT EXISTS idx_alert_escalated_scenario_id ON alert_escalated(scenario_id);

-- Collections

CREATE INDEX IF NOT EXISTS collections_workspace_idx ON collections(workspace_id);
CREATE INDEX IF NOT EXISTS collection_ontologies_ontology_idx ON collection_ontologies(ontology_id);

-- Ontologies

CREATE INDEX IF NOT EXISTS ontologies_workspace_idx ON ontologies(workspace_id);
CREATE INDEX IF NOT EXISTS ontology_relations_raw_source_idx
    ON ontology_relations_raw(ontology_id, source_entity_id);
CREATE INDEX IF NOT EXISTS ontology_relations_raw_target_idx
    ON ontology_relations_raw(ontology_id, target_entity_id);
CREATE INDEX IF NOT EXISTS ontology_triples_raw_subject_idx
    ON ontology_triples_raw(ontology_id, subject);
CREATE INDEX IF NOT EXISTS ontology_triples_raw_predicate_idx
    ON ontology_triples_raw(ontology_id, predicate);

-- Raw records

CREATE INDEX IF NOT EXISTS documents_raw_collection_idx ON documents_raw(collection_id);
CREATE UNIQUE INDEX IF NOT EXISTS documents_raw_nanoid_uidx
    ON documents_raw(doc_nanoid)
    WHERE doc_nanoid <> '';
CREATE INDEX IF NOT EXISTS facet_assignments_raw_doc_idx
    ON facet_assignments_raw(workspace_id, collection_id, doc_id);
CREATE INDEX IF NOT EXISTS facet_assignments_raw_lookup_idx
    ON facet_assignments_raw(workspace_id, collection_id, ontology_id, namespace, dimension, value);
CREATE INDEX IF NOT EXISTS entities_raw_ontology_idx ON entities_raw(workspace_id, ontology_id);
CREATE INDEX IF NOT EXISTS entity_aliases_raw_term_idx ON entity_aliases_raw(workspace_id, term);
CREATE INDEX IF NOT EXISTS relations_raw_source_idx
    ON relations_raw(workspace_id, source_entity_id);
CREATE INDEX IF NOT EXISTS relations_raw_target_idx
    ON relations_raw(workspace_id, target_entity_id);
CREATE INDEX IF NOT EXISTS relations_raw_edge_type_idx ON relations_raw(workspace_id, edge_type);
CREATE INDEX IF NOT EXISTS relation_properties_raw_relation_idx
    ON relation_properties_raw(workspace_id, relation_id);
CREATE INDEX IF NOT EXISTS entity_documents_raw_doc_idx
    ON entity_documents_raw(workspace_id, collection_id, doc_id);
CREATE INDEX IF NOT EXISTS entity_chunks_raw_chunk_idx
    ON entity_chunks_raw(workspace_id, collection_id, doc_id, chunk_index);
-- Removing a raw entity or relation makes the foreign key checks look for the rows that still name
-- it by its id alone, which none of the indexes above lead with: without these, each row an
-- ontology replace, a bundle overwrite or an import reset removes reads those tables for every
-- workspace, and the removal costs the other workspaces' rows once per row removed.
CREATE INDEX IF NOT EXISTS relations_raw_source_entity_idx ON relations_raw(source_entity_id);
CREATE INDEX IF NOT EXISTS relations_raw_target_entity_idx ON relations_raw(target_entity_id);
CREATE INDEX IF NOT EXISTS entity_aliases_raw_entity_idx ON entity_aliases_raw(entity_id);
CREATE INDEX IF NOT EXISTS entity_documents_raw_entity_idx ON entity_documents_raw(entity_id);
CREATE INDEX IF NOT EXISTS entity_chunks_raw_entity_idx ON entity_chunks_raw(entity_id);
CREATE INDEX IF NOT EXISTS relation_properties_raw_relation_id_idx
    ON relation_properties_raw(relation_id);

-- Links

CREATE INDEX IF NOT EXISTS document_links_raw_source_idx
    ON document_links_raw(workspace_id, source_collection_id, source_doc_id);
CREATE INDEX IF NOT EXISTS document_links_raw_target_idx
    ON document_links_raw(workspace_id, target_collection_id, target_doc_id);
CREATE INDEX IF NOT EXISTS document_links_raw_edge_type_idx
    ON document_links_raw(workspace_id, ontology_id, edge_type);
CREATE INDEX IF NOT EXISTS external_links_raw_doc_idx
    ON external_links_raw(workspace_id, source_collection_id, source_doc_id);
CREATE INDEX IF NOT EXISTS external_links_raw_uri_idx ON external_links_raw(target_uri);
)sql";

// ensureLedger runs this at the start of each column migration pass, hence IF NOT EXISTS; without
// the table the SELECT in ledgerHas could not even be prepared. The primary key is what lets
// INSERT OR IGNORE in ledgerRecord keep the first row and its time when an id is recorded twice.
// SQLite allows NULL in a TEXT primary key, so appliedMigrationIds checks for it.
// CURRENT_TIMESTAMP counts whole seconds, so ids recorded in one run often tie: 'b' and then 'a'
// within the same second are listed as a, b.
constexpr std::string_view kLedgerCreateSql =
    "CREATE TABLE IF NOT EXISTS loomcore_schema_migrations (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
    ");";

// Indexes that older versions created under other names or on other columns, the facts insert
// trigger, whose body changed, and the stopword edit triggers, whose bodies the installer relies
// on when it leaves the table alone: the install script creates the current ones.
constexpr std::string_view kLegacyCleanupSql = R"sql(
DROP INDEX IF EXISTS graph_entity_workspace_type_name_idx;
DROP INDEX IF EXISTS graph_entity_workspace_id_idx;
DROP INDEX IF EXISTS graph_entity_chunk_entity_idx;
DROP INDEX IF EXISTS agent_facts_workspace_id_idx;
DROP INDEX IF EXISTS agent_facts_source_ref_idx;
DROP INDEX IF EXISTS idx_agent_facts_source_ref_workspace;
DROP INDEX IF EXISTS ontology_values_value_idx;
DROP TRIGGER IF EXISTS trg_sync_agent_facts_compat_after_insert;
DROP TRIGGER IF EXISTS trg_bm25_stopwords_edited_after_insert;
DROP TRIGGER IF EXISTS trg_bm25_stopwords_edited_after_update;
DROP TRIGGER IF EXISTS trg_bm25_stopwords_edited_after_delete;
)sql";

// The triggers go first: renaming a table rewrites the triggers on it, and the old ones name
// the old table in their bodies. The new unique index and triggers are not created here: an
// old facts table may still lack columns they name, so the install script creates them after
// the column migrations.
constexpr std::string_view kAgentFactsRenameSql = R"sql(
DROP TRIGGER IF EXISTS trg_sync_facets_compat_after_insert;
DROP TRIGGER IF EXISTS trg_sync_facets_compat_after_update;
ALTER TABLE facets RENAME TO agent_facts;
DROP INDEX IF EXISTS facets_workspace_id_idx;
DROP INDEX IF EXISTS facets_source_ref_idx;
DROP INDEX IF EXISTS facets_source_ref_workspace_uniq;
DROP INDEX IF EXISTS idx_facets_source_ref_workspace;
)sql";

// Entities that older versions filed under the default workspace carry their real workspace in
// their metadata.
constexpr std::string_view kGraphEntityWorkspaceMoveSql = R"sql(
UPDATE graph_entity
SET workspace_id = json_extract(metadata_json, '$.workspace_id')
WHERE workspace_id = 'default'
    AND json_extract(metadata_json, '$.workspace_id') IS NOT NULL
    AND json_extract(metadata_json, '$.workspace_id') <> '';
)sql";

// The new table is built under a work name and renamed over the dropped one, so the foreign
// keys of the other graph tables, which name graph_entity, keep naming it.
constexpr std::string_view kGraphEntityWorkspaceRebuildSql = R"sql(
CREATE TABLE graph_entity__ws_unique_new (
    entity_id INTEGER PRIMARY KEY,
    workspace_id TEXT NOT NULL DEFAULT 'default',
    entity_type TEXT NOT NULL,
    name TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 1.0,
    deprecated_at INTEGER,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    UNIQUE(workspace_id, entity_type, name)
);
INSERT INTO graph_entity__ws_unique_new
    (entity_id, workspace_id, entity_type, name, confidence, deprecated_at, metadata_json,
     created_at_unix)
SELECT entity_id, workspace_id, entity_type, name, confidence, deprecated_at, metadata_json,
       created_at_unix
FROM graph_entity;
DROP TABLE graph_entity;
ALTER TABLE graph_entity__ws_unique_new RENAME TO graph_entity;
CREATE INDEX IF NOT EXISTS graph_entity_name_idx ON graph_entity(name);
CREATE INDEX IF NOT EXISTS graph_entity_projection_id_idx
    ON graph_entity(workspace_id, entity_type, json_extract(metadata_json, '$.projection_id'))
    WHERE json_extract(metadata_json, '$.projection_id') IS NOT NULL;
CREATE INDEX IF NOT EXISTS graph_entity_metric_idx
    ON graph_entity(workspace_id, entity_type, json_extract(metadata_json, '$.metric'))
    WHERE json_extract(metadata_json, '$.metric') IS NOT NULL;
)sql";

// Old raw entities and relations may share external ids within a workspace and have ids that
// were reused. The rebuild numbers them afresh (in workspace, old id order) and keeps an
// external id only where it was unique; the dependent tables follow through the id maps, and
// rows whose entity or relation cannot be mapped are dropped.
constexpr std::string_view kRawGraphRebuildSql = R"sql(
DROP TABLE IF EXISTS entity_chunks_raw__autoinc_new;
DROP TABLE IF EXISTS entity_documents_raw__autoinc_new;
DROP TABLE IF EXISTS relation_properties_raw__autoinc_new;
DROP TABLE IF EXISTS entity_aliases_raw__autoinc_new;
DROP TABLE IF EXISTS relations_raw__autoinc_new;
DROP TABLE IF EXISTS entities_raw__autoinc_new;
DROP TABLE IF EXISTS raw_graph_entity_id_map;
DROP TABLE IF EXISTS raw_graph_relation_id_map;
DROP TABLE IF EXISTS raw_graph_entity_source;
DROP TABLE IF EXISTS raw_graph_relation_source;

CREATE TEMP TABLE raw_graph_entity_source (
    workspace_id TEXT NOT NULL,
    old_entity_id INTEGER NOT NULL,
    new_external_id TEXT NOT NULL,
    PRIMARY KEY (workspace_id, old_entity_id)
);
INSERT INTO raw_graph_entity_source (workspace_id, old_entity_id, new_external_id)
SELECT e.workspace_id, e.entity_id,
       CASE WHEN held.holders = 1 THEN e.external_id
            ELSE 'legacy:entity:' || e.workspace_id || ':' || e.entity_id END
FROM entities_raw AS e
LEFT JOIN (
    SELECT workspace_id, external_id, COUNT(*) AS holders
    FROM entities_raw
    WHERE external_id IS NOT NULL AND external_id <> ''
    GROUP BY workspace_id, external_id
) AS held ON held.workspace_id = e.workspace_id AND held.external_id = e.external_id;

CREATE TABLE entities_raw__autoinc_new (
    workspace_id TEXT NOT NULL,
    ontology_id TEXT NOT NULL,
    entity_id INTEGER PRIMARY KEY AUTOINCREMENT,
    external_id TEXT,
    entity_type TEXT NOT NULL,
    name TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 1.0,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(workspace_id, external_id),
    UNIQUE(workspace_id, entity_type, name),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id)
);
INSERT INTO entities_raw__autoinc_new
    (workspace_id, ontology_id, external_id, entity_type, name, confidence, metadata_json,
     created_at)
SELECT e.workspace_id, e.ontology_id, s.new_external_id, e.entity_type, e.name, e.confidence,
       e.metadata_json, e.created_at
FROM entities_raw AS e
JOIN raw_graph_entity_source AS s
    ON s.workspace_id = e.workspace_id AND s.old_entity_id = e.entity_id
ORDER BY e.workspace_id, e.entity_id;

CREATE TEMP TABLE raw_graph_entity_id_map (
    workspace_id TEXT NOT NULL,
    old_entity_id INTEGER NOT NULL,
    new_entity_id INTEGER NOT NULL,
    PRIMARY KEY (workspace_id, old_entity_id)
);
INSERT INTO raw_graph_entity_id_map (workspace_id, old_entity_id, new_entity_id)
SELECT s.workspace_id, s.old_entity_id, n.entity_id
FROM raw_graph_entity_source AS s
JOIN entities_raw__autoinc_new AS n
    ON n.workspace_id = s.workspace_id AND n.external_id = s.new_external_id;

CREATE TEMP TABLE raw_graph_relation_source (
    workspace_id TEXT NOT NULL,
    old_relation_id INTEGER NOT NULL,
    new_external_id TEXT NOT NULL,
    PRIMARY KEY (workspace_id, old_relation_id)
);
INSERT INTO raw_graph_relation_source (workspace_id, old_relation_id, new_external_id)
SELECT r.workspace_id, r.relation_id,
       CASE WHEN held.holders = 1 THEN r.external_id
            ELSE 'legacy:relation:' || r.workspace_id || ':' || r.relation_id END
FROM relations_raw AS r
LEFT JOIN (
    SELECT workspace_id, external_id, COUNT(*) AS holders
    FROM relations_raw
    WHERE external_id IS NOT NULL AND external_id <> ''
    GROUP BY workspace_id, external_id
) AS held ON held.workspace_id = r.workspace_id AND held.external_id = r.external_id;

-- Its foreign keys name the new entities table; renaming that table below rewrites them.
CREATE TABLE relations_raw__autoinc_new (
    workspace_id TEXT NOT NULL,
    ontology_id TEXT NOT NULL,
    relation_id INTEGER PRIMARY KEY AUTOINCREMENT,
    external_id TEXT,
    edge_type TEXT NOT NULL,
    source_entity_id INTEGER NOT NULL,
    target_entity_id INTEGER NOT NULL,
    valid_from TEXT,
    valid_to TEXT,
    confidence REAL NOT NULL DEFAULT 1.0,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(workspace_id, external_id),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id),
    FOREIGN KEY(source_entity_id) REFERENCES entities_raw__autoinc_new(entity_id),
    FOREIGN KEY(target_entity_id) REFERENCES entities_raw__autoinc_new(entity_id)
);
INSERT INTO relations_raw__autoinc_new
    (workspace_id, ontology_id, external_id, edge_type, source_entity_id, target_entity_id,
     valid_from, valid_to, confidence, metadata_json, created_at)
SELECT r.workspace_id, r.ontology_id, s.new_external_id, r.edge_type, src.new_entity_id,
       dst.new_entity_id, r.valid_from, r.valid_to, r.confidence, r.metadata_json, r.created_at
FROM relations_raw AS r
JOIN raw_graph_relation_source AS s
    ON s.workspace_id = r.workspace_id AND s.old_relation_id = r.relation_id
JOIN raw_graph_entity_id_map AS src
    ON src.workspace_id = r.workspace_id AND src.old_entity_id = r.source_entity_id
JOIN raw_graph_entity_id_map AS dst
    ON dst.workspace_id = r.workspace_id AND dst.old_entity_id = r.target_entity_id
ORDER BY r.workspace_id, r.relation_id;

CREATE TEMP TABLE raw_graph_relation_id_map (
    workspace_id TEXT NOT NULL,
    old_relation_id INTEGER NOT NULL,
    new_relation_id INTEGER NOT NULL,
    PRIMARY KEY (workspace_id, old_relation_id)
);
INSERT INTO raw_graph_relation_id_map (workspace_id, old_relation_id, new_relation_id)
SELECT s.workspace_id, s.old_relation_id, n.relation_id
FROM raw_graph_relation_source AS s
JOIN relations_raw__autoinc_new AS n
    ON n.workspace_id = s.workspace_id AND n.external_id = s.new_external_id;

CREATE TABLE entity_aliases_raw__autoinc_new (
    workspace_id TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    term TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 1.0,
    PRIMARY KEY(workspace_id, entity_id, term),
    FOREIGN KEY(entity_id) REFERENCES entities_raw(entity_id)
);
INSERT INTO entity_aliases_raw__autoinc_new (workspace_id, entity_id, term, confidence)
SELECT a.workspace_id, m.new_entity_id, a.term, a.confidence
FROM entity_aliases_raw AS a
JOIN raw_graph_entity_id_map AS m
    ON m.workspace_id = a.workspace_id AND m.old_entity_id = a.entity_id;

CREATE TABLE relation_properties_raw__autoinc_new (
    workspace_id TEXT NOT NULL,
    relation_id INTEGER NOT NULL,
    property_key TEXT NOT NULL,
    value_type TEXT NOT NULL CHECK(value_type IN ( 'text', 'number', 'percentage_bp',
        'money_minor', 'date_unix', 'doc_ref', 'uri')),
    value_text TEXT,
    value_number REAL,
    value_integer INTEGER,
    ref_doc_id INTEGER,
    currency TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CHECK (currency IS NULL OR value_type = 'money_minor'),
    PRIMARY KEY (workspace_id, relation_id, property_key),
    FOREIGN KEY (workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY (relation_id) REFERENCES relations_raw(relation_id)
);
INSERT INTO relation_properties_raw__autoinc_new
    (workspace_id, relation_id, property_key, value_type, value_text, value_number,
     value_integer, ref_doc_id, currency, created_at)
SELECT p.workspace_id, m.new_relation_id, p.property_key, p.value_type, p.value_text,
       p.value_number, p.value_integer, p.ref_doc_id, p.currency, p.created_at
FROM relation_properties_raw AS p
JOIN raw_graph_relation_id_map AS m
    ON m.workspace_id = p.workspace_id AND m.old_relation_id = p.relation_id;

CREATE TABLE entity_documents_raw__autoinc_new (
    workspace_id TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    collection_id TEXT NOT NULL,
    doc_id INTEGER NOT NULL,
    role TEXT,
    confidence REAL NOT NULL DEFAULT 1.0,
    PRIMARY KEY(workspace_id, entity_id, collection_id, doc_id),
    FOREIGN KEY(entity_id) REFERENCES entities_raw(entity_id),
    FOREIGN KEY(workspace_id, collection_id, doc_id)
        REFERENCES documents_raw(workspace_id, collection_id, doc_id)
);
INSERT INTO entity_documents_raw__autoinc_new
    (workspace_id, entity_id, collection_id, doc_id, role, confidence)
SELECT d.workspace_id, m.new_entity_id, d.collection_id, d.doc_id, d.role, d.confidence
FROM entity_documents_raw AS d
JOIN raw_graph_entity_id_map AS m
    ON m.workspace_id = d.workspace_id AND m.old_entity_id = d.entity_id;

CREATE TABLE entity_chunks_raw__autoinc_new (
    workspace_id TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    collection_id TEXT NOT NULL,
    doc_id INTEGER NOT NULL,
    chunk_index INTEGER NOT NULL,
    role TEXT,
    confidence REAL NOT NULL DEFAULT 1.0,
    PRIMARY KEY(workspace_id, entity_id, collection_id, doc_id, chunk_index),
    FOREIGN KEY(entity_id) REFERENCES entities_raw(entity_id),
    FOREIGN KEY(workspace_id, collection_id, doc_id, chunk_index)
        REFERENCES chunks_raw(workspace_id, collection_id, doc_id, chunk_index)
);
INSERT INTO entity_chunks_raw__autoinc_new
    (workspace_id, entity_id, collection_id, doc_id, chunk_index, role, confidence)
SELECT c.workspace_id, m.new_entity_id, c.collection_id, c.doc_id, c.chunk_index, c.role,
       c.confidence
FROM entity_chunks_raw AS c
JOIN raw_graph_entity_id_map AS m
    ON m.workspace_id = c.workspace_id AND m.old_entity_id = c.entity_id;

DROP TABLE entity_chunks_raw;
DROP TABLE entity_documents_raw;
DROP TABLE relation_properties_raw;
DROP TABLE entity_aliases_raw;
DROP TABLE relations_raw;
DROP TABLE entities_raw;
ALTER TABLE entities_raw__autoinc_new RENAME TO entities_raw;
ALTER TABLE relations_raw__autoinc_new RENAME TO relations_raw;
ALTER TABLE entity_aliases_raw__autoinc_new RENAME TO entity_aliases_raw;
ALTER TABLE relation_properties_raw__autoinc_new RENAME TO relation_properties_raw;
ALTER TABLE entity_documents_raw__autoinc_new RENAME TO entity_documents_raw;
ALTER TABLE entity_chunks_raw__autoinc_new RENAME TO entity_chunks_raw;

CREATE INDEX IF NOT EXISTS entities_raw_ontology_idx ON entities_raw(workspace_id, ontology_id);
CREATE INDEX IF NOT EXISTS entity_aliases_raw_term_idx ON entity_aliases_raw(workspace_id, term);
CREATE INDEX IF NOT EXISTS relations_raw_source_idx
    ON relations_raw(workspace_id, source_entity_id);
CREATE INDEX IF NOT EXISTS relations_raw_target_idx
    ON relations_raw(workspace_id, target_entity_id);
CREATE INDEX IF NOT EXISTS relations_raw_edge_type_idx ON relations_raw(workspace_id, edge_type);
CREATE INDEX IF NOT EXISTS relation_properties_raw_relation_idx
    ON relation_properties_raw(workspace_id, relation_id);
CREATE INDEX IF NOT EXISTS entity_documents_raw_doc_idx
    ON entity_documents_raw(workspace_id, collection_id, doc_id);
CREATE INDEX IF NOT EXISTS entity_chunks_raw_chunk_idx
    ON entity_chunks_raw(workspace_id, collection_id, doc_id, chunk_index);
CREATE INDEX IF NOT EXISTS relations_raw_source_entity_idx ON relations_raw(source_entity_id);
CREATE INDEX IF NOT EXISTS relations_raw_target_entity_idx ON relations_raw(target_entity_id);
CREATE INDEX IF NOT EXISTS entity_aliases_raw_entity_idx ON entity_aliases_raw(entity_id);
CREATE INDEX IF NOT EXISTS entity_documents_raw_entity_idx ON entity_documents_raw(entity_id);
CREATE INDEX IF NOT EXISTS entity_chunks_raw_entity_idx ON entity_chunks_raw(entity_id);
CREATE INDEX IF NOT EXISTS relation_properties_raw_relation_id_idx
    ON relation_properties_raw(relation_id);

DROP TABLE raw_graph_entity_source;
DROP TABLE raw_graph_entity_id_map;
DROP TABLE raw_graph_relation_source;
DROP TABLE raw_graph_relation_id_map;
)sql";

// Creates the table and its index only where they are absent, so an existing table that still
// allows a NULL workspace_id passes through unchanged; tightening that one is the work of the
// rebuild script that follows. The foreign keys may name tables that do not exist yet, because
// SQLite looks for the parent when rows are written, not when the table is created. The index
// leads with ontology_id: it serves a search by ontology, or by ontology and workspace, but not
// one by workspace alone.
constexpr std::string_view kGraphGapRulesCreateSql = R"sql(
CREATE TABLE IF NOT EXISTS graph_gap_rules (
    rule_id TEXT PRIMARY KEY,
    ontology_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    relation_type TEXT NOT NULL,
    direction TEXT NOT NULL CHECK(direction IN ('out', 'in', 'either')),
    target_entity_type TEXT,
    min_count INTEGER NOT NULL DEFAULT 1,
    max_count INTEGER,
    severity TEXT NOT NULL DEFAULT 'warning',
    label TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id)
);
CREATE INDEX IF NOT EXISTS graph_gap_rules_lookup_idx
    ON graph_gap_rules(ontology_id, workspace_id, enabled);
)sql";

// The CHECK of the guard table fails the whole rebuild while a rule has no workspace.
//
// The strict table is built under a work name and renamed over the dropped legacy one. Renaming
// the live table out of the way instead would make SQLite rewrite the foreign keys of
// graph_rule_evaluations and graph_rule_events to the legacy name, which is then dropped.
constexpr std::string_view kGraphGapRulesRebuildSql = R"sql(
CREATE TEMP TABLE graph_gap_rules_workspace_guard (
    must_be_zero INTEGER NOT NULL CHECK (must_be_zero = 0)
);
INSERT INTO graph_gap_rules_workspace_guard (must_be_zero)
SELECT 1 WHERE EXISTS (SELECT 1 FROM graph_gap_rules WHERE workspace_id IS NULL);
DROP TABLE graph_gap_rules_workspace_guard;

DROP TABLE IF EXISTS graph_gap_rules__workspace_strict_new;
CREATE TABLE graph_gap_rules__workspace_strict_new (
    rule_id TEXT PRIMARY KEY,
    ontology_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    relation_type TEXT NOT NULL,
    direction TEXT NOT NULL CHECK(direction IN ('out', 'in', 'either')),
    target_entity_type TEXT,
    min_count INTEGER NOT NULL DEFAULT 1,
    max_count INTEGER,
    severity TEXT NOT NULL DEFAULT 'warning',
    label TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id)
);
INSERT INTO graph_gap_rules__workspace_strict_new
    (rule_id, ontology_id, workspace_id, entity_type, relation_type, direction,
     target_entity_type, min_count, max_count, severity, label, enabled, metadata_json,
     created_at, updated_at)
SELECT rule_id, ontology_id, workspace_id, entity_type, relation_type, direction,
       target_entity_type, min_count, max_count, severity, label, enabled, metadata_json,
       created_at, updated_at
FROM graph_gap_rules;
DROP TABLE graph_gap_rules;
ALTER TABLE graph_gap_rules__workspace_strict_new RENAME TO graph_gap_rules;
CREATE INDEX IF NOT EXISTS graph_gap_rules_lookup_idx
    ON graph_gap_rules(ontology_id, workspace_id, enabled);
)sql";

// The two tables keep different things. graph_rule_evaluations holds one row per workspace,
// ontology, rule and subject, so a new result has to replace the old one, while graph_rule_events
// is keyed by event_id and can hold many rows for the same subject. An event may start from
// 'unknown' but can only end in 'valid' or 'invalid', so a first result is recorded as 'unknown'
// to 'valid', say. The unique index refuses a second event with the same idempotency_key in one
// workspace; the same key in another workspace is accepted.
constexpr std::string_view kGraphRuleEvaluationEventsCreateSql = R"sql(
CREATE TABLE IF NOT EXISTS graph_rule_evaluations (
    workspace_id TEXT NOT NULL,
    ontology_id TEXT NOT NULL,
    rule_id TEXT NOT NULL,
    subject_entity_id INTEGER NOT NULL,
    state TEXT NOT NULL CHECK(state IN ('valid', 'invalid')),
    observed_count INTEGER NOT NULL,
    expected_min INTEGER NOT NULL,
    expected_max INTEGER,
    last_evaluated_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    PRIMARY KEY(workspace_id, ontology_id, rule_id, subject_entity_id),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id),
    FOREIGN KEY(rule_id) REFERENCES graph_gap_rules(rule_id),
    FOREIGN KEY(subject_entity_id) REFERENCES graph_entity(entity_id)
);
CREATE INDEX IF NOT EXISTS graph_rule_evaluations_state_idx
    ON graph_rule_evaluations(workspace_id, ontology_id, state);
CREATE TABLE IF NOT EXISTS graph_rule_events (
    event_id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    ontology_id TEXT NOT NULL,
    rule_id TEXT NOT NULL,
    subject_entity_id INTEGER NOT NULL,
    from_state TEXT NOT NULL CHECK(from_state IN ('unknown', 'valid', 'invalid')),
    to_state TEXT NOT NULL CHECK(to_state IN ('valid', 'invalid')),
    observed_count INTEGER NOT NULL,
    expected_min INTEGER NOT NULL,
    expected_max INTEGER,
    idempotency_key TEXT NOT NULL,
    created_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY(workspace_id) REFERENCES workspaces(workspace_id),
    FOREIGN KEY(ontology_id) REFERENCES ontologies(ontology_id),
    FOREIGN KEY(rule_id) REFERENCES graph_gap_rules(rule_id),
    FOREIGN KEY(subject_entity_id) REFERENCES graph_entity(entity_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS graph_rule_events_idempotency_idx
    ON graph_rule_events(workspace_id, idempotency_key);
CREATE INDEX IF NOT EXISTS graph_rule_events_lookup_idx
    ON graph_rule_events(workspace_id, ontology_id, rule_id, created_at_unix DESC);
CREATE INDEX IF NOT EXISTS graph_rule_events_recent_idx
    ON graph_rule_events(workspace_id, ontology_id, created_at_unix);
CREATE INDEX IF NOT EXISTS graph_rule_evaluations_subject_idx
    ON graph_rule_evaluations(subject_entity_id);
CREATE INDEX IF NOT EXISTS graph_rule_evaluations_rule_idx ON graph_rule_evaluations(rule_id);
CREATE INDEX IF NOT EXISTS graph_rule_events_subject_idx ON graph_rule_events(subject_entity_id);
CREATE INDEX IF NOT EXISTS graph_rule_events_rule_idx ON graph_rule_events(rule_id);
)sql";

// An artifact without a workspace takes the one its scope names (the scope is the workspace id
// or starts with it and ":"); the longest matching workspace id wins. The guard fails the
// rebuild while some artifact names none. The events table is renamed aside and re-created
// after the artifacts, so its foreign key ends up naming the new artifacts table.
constexpr std::string_view kAnswerArtifactsRebuildSql = R"sql(
CREATE TEMP TABLE answer_artifact_workspace_guard (
    must_be_zero INTEGER NOT NULL CHECK (must_be_zero = 0)
);
INSERT INTO answer_artifact_workspace_guard (must_be_zero)
SELECT 1 WHERE EXISTS (
    SELECT 1 FROM loomcore_answer_artifacts AS a
    WHERE a.workspace_id IS NULL
        AND NOT EXISTS (
            SELECT 1 FROM workspaces AS w
            WHERE a.scope = w.workspace_id
                OR substr(a.scope, 1, length(w.workspace_id) + 1) = w.workspace_id || ':'
        )
);
DROP TABLE answer_artifact_workspace_guard;

CREATE TABLE IF NOT EXISTS loomcore_answer_events (
    event_id TEXT PRIMARY KEY,
    artifact_id TEXT NOT NULL,
    event_kind TEXT NOT NULL CHECK (event_kind = 'answer_update_event'),
    from_version INTEGER,
    to_version INTEGER,
    signal_json TEXT NOT NULL CHECK (json_valid(signal_json)),
    created_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY(artifact_id) REFERENCES loomcore_answer_artifacts(artifact_id)
);

DROP INDEX IF EXISTS loomcore_answer_events_artifact_idx;
DROP INDEX IF EXISTS loomcore_answer_artifacts_workspace_uidx;
DROP INDEX IF EXISTS loomcore_answer_artifacts_agent_uidx;
DROP INDEX IF EXISTS loomcore_answer_artifacts_legacy_uidx;
DROP INDEX IF EXISTS loomcore_answer_artifacts_workspace_idx;

ALTER TABLE loomcore_answer_events RENAME TO loomcore_answer_events__artifact_workspace_strict;
ALTER TABLE loomcore_answer_artifacts
    RENAME TO loomcore_answer_artifacts__legacy_workspace_nullable;

CREATE TABLE loomcore_answer_artifacts (
    artifact_id TEXT PRIMARY KEY,
    slug TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    agent_id TEXT,
    scope TEXT,
    artifact_kind TEXT NOT NULL CHECK (artifact_kind IN ('analysis_plan', 'live_answer_view',
        'answer_snapshot', 'evidence_pack')),
    public_label_key TEXT,
    public_label TEXT NOT NULL,
    lifecycle TEXT NOT NULL
        CHECK (lifecycle IN ('draft', 'active', 'frozen', 'stale', 'archived', 'deleted')),
    state TEXT NOT NULL,
    current_version INTEGER NOT NULL DEFAULT 1 CHECK (current_version >= 1),
    payload_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(payload_json)),
    legacy_ref TEXT,
    created_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    updated_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    CHECK ( (artifact_kind = 'analysis_plan' AND agent_id IS NOT NULL AND scope IS NOT NULL)
        OR (artifact_kind IN ('live_answer_view', 'answer_snapshot'))
        OR (artifact_kind = 'evidence_pack'
            AND json_extract(payload_json, '$.parent_artifact_id') IS NOT NULL) )
);
INSERT INTO loomcore_answer_artifacts
    (artifact_id, slug, workspace_id, agent_id, scope, artifact_kind, public_label_key,
     public_label, lifecycle, state, current_version, payload_json, legacy_ref,
     created_at_unix, updated_at_unix)
SELECT a.artifact_id, a.slug,
       COALESCE(a.workspace_id, (
           SELECT w.workspace_id FROM workspaces AS w
           WHERE a.scope = w.workspace_id
               OR substr(a.scope, 1, length(w.workspace_id) + 1) = w.workspace_id || ':'
           ORDER BY length(w.workspace_id) DESC, w.workspace_id
           LIMIT 1)),
       a.agent_id, a.scope, a.artifact_kind, a.public_label_key, a.public_label, a.lifecycle,
       a.state, a.current_version, a.payload_json, a.legacy_ref, a.created_at_unix,
       a.updated_at_unix
FROM loomcore_answer_artifacts__legacy_workspace_nullable AS a;
DROP TABLE loomcore_answer_artifacts__legacy_workspace_nullable;

CREATE TABLE loomcore_answer_events (
    event_id TEXT PRIMARY KEY,
    artifact_id TEXT NOT NULL,
    event_kind TEXT NOT NULL CHECK (event_kind = 'answer_update_event'),
    from_version INTEGER,
    to_version INTEGER,
    signal_json TEXT NOT NULL CHECK (json_valid(signal_json)),
    created_at_unix INTEGER NOT NULL DEFAULT (unixepoch()),
    FOREIGN KEY(artifact_id) REFERENCES loomcore_answer_artifacts(artifact_id)
);
INSERT INTO loomcore_answer_events
    (event_id, artifact_id, event_kind, from_version, to_version, signal_json, created_at_unix)
SELECT event_id, artifact_id, event_kind, from_version, to_version, signal_json,
       created_at_unix
FROM loomcore_answer_events__artifact_workspace_strict;
DROP TABLE loomcore_answer_events__artifact_workspace_strict;

CREATE UNIQUE INDEX IF NOT EXISTS loomcore_answer_artifacts_workspace_uidx
    ON loomcore_answer_artifacts(workspace_id, artifact_kind, slug)
    WHERE artifact_kind IN ('analysis_plan', 'live_answer_view', 'answer_snapshot');
CREATE UNIQUE INDEX IF NOT EXISTS loomcore_answer_artifacts_agent_uidx
    ON loomcore_answer_artifacts(workspace_id, agent_id, scope, artifact_kind, slug)
    WHERE artifact_kind = 'analysis_plan';
CREATE UNIQUE INDEX IF NOT EXISTS loomcore_answer_artifacts_legacy_uidx
    ON loomcore_answer_artifacts(legacy_ref)
    WHERE legacy_ref IS NOT NULL;
CREATE INDEX IF NOT EXISTS loomcore_answer_artifacts_workspace_idx
    ON loomcore_answer_artifacts(workspace_id, artifact_kind, lifecycle);
CREATE INDEX IF NOT EXISTS loomcore_answer_events_artifact_idx
    ON loomcore_answer_events(artifact_id, created_at_unix DESC);
)sql";

// Whether the built-in projection types still hold the values the install script's upsert gives
// them: 5 when all do. Kept beside that upsert's values, which it repeats.
constexpr std::string_view kProjectionTypeSeedRowsHeldSql = R"sql(
SELECT count(*) FROM projection_types
WHERE (type_name, compatibility_aliases, rank_bias, pack_priority, next_hop_multiplier, structured)
    IN (VALUES
        ('FACT', '["canonical","proposition"]', 1.3, 1, 1.2, 1),
        ('GOAL', '["canonical","proposition"]', 1.2, 1, 1.1, 1),
        ('CONSTRAINT', '["proposition"]', 1.0, 2, 1.0, 1),
        ('STEP', '["proposition"]', 0.9, 2, 0.9, 1),
        ('NOTE', '["raw"]', 0.7, 3, 0.6, 0))
)sql";

namespace {

// Each text is hashed in a constant expression of its own, which keeps every evaluation well
// inside the compilers' step limits; a NUL between two texts keeps a statement moved from one to
// the next from hashing the same.
constexpr std::uint64_t chained(std::string_view text, std::uint64_t state) {
    // The inner call runs first, so the text is folded into the state and the separator after it.
    // The length 1 has to be given: a string_view built from the bare literal would stop at the
    // NUL, be empty, and separate nothing. With the separator, the texts "ab" and "c" are hashed
    // as ab, NUL, c, NUL, and "a" and "bc" as a, NUL, bc, NUL; without it both pairs would be the
    // same run abc.
    return fingerprintText(std::string_view("\0", 1), fingerprintText(text, state));
}
// The chain starts here from the fixed basis, and each later constant takes the one before it as
// its state, so the order of the links is part of the result: swapping two of them changes the
// final value even if no text changed. The links follow the order in which the texts are defined
// above, which is not the order they run in: the cleanup script drops triggers that the index half
// creates again, yet it is hashed after that half.
constexpr std::uint64_t kTablesPart = chained(kInstallTablesSql, kFingerprintBasis);
// The hash covers the raw text, not the schema it produces. SQL comments, blank lines and
// indentation inside the literal all count, so rewording a "--" comment or wrapping an index
// definition differently gives a new fingerprint although the tables, indexes and triggers come
// out the same. C++ comments outside the literals do not count.
constexpr std::uint64_t kIndexesPart = chained(kInstallIndexesSql, kTablesPart);
// This text is written as several adjacent literals, which the compiler joins before anything is
// hashed. Dividing the same characters among the lines in another way therefore leaves the
// fingerprint alone, while changing a "\n" or the indentation inside the quotes does not.
constexpr std::uint64_t kLedgerPart = chained(kLedgerCreateSql, kIndexesPart);
// The cleanup list exists because CREATE ... IF NOT EXISTS compares names only. If the body of a
// trigger or the columns of an index change in the install script under the same name, a file that
// already has it keeps the old definition unless a DROP for that name is added to the cleanup,
// ahead of the index half. The drops use IF EXISTS, so new files and files already cleaned pass
// through. Until the index half has run, the dropped triggers do not fire: stopword edits made in
// between are not marked.
constexpr std::uint64_t kCleanupPart = chained(kLegacyCleanupSql, kLedgerPart);
// ALTER TABLE facets RENAME has no IF EXISTS form: it fails when there is no facets table and also
// when agent_facts already exists. The script therefore applies only to a file that has the first
// and not the second, and it has to run before the tables half of the install, which would
// otherwise create an empty agent_facts and block the rename. The old indexes follow the table
// through the rename and keep their facets_ names, so they are dropped by name afterwards.
constexpr std::uint64_t kRenamePart = chained(kAgentFactsRenameSql, kCleanupPart);
// An entity under 'default' whose metadata is {"workspace_id":"w1"} moves to w1; one without the
// key gives NULL and stays, and so does one whose value is the empty string. Metadata that is not
// valid JSON makes json_extract raise an error, which stops the whole UPDATE. A move onto a
// workspace, type and name that another entity already holds is refused where the unique
// constraint exists: in this statement, or later in the copy that the rebuild makes. A row that
// has moved away from 'default' is not touched by a second run.
constexpr std::uint64_t kMovePart = chained(kGraphEntityWorkspaceMoveSql, kRenamePart);
constexpr std::uint64_t kEntityRebuildPart = chained(kGraphEntityWorkspaceRebuildSql, kMovePart);
// Suppose workspace w1 holds entities 5 and 7, both with external id 'a', and 9 with 'b'. 'a' has
// two holders, so 5 and 7 become 'legacy:entity:w1:5' and 'legacy:entity:w1:7', while 9 keeps 'b';
// a NULL or empty external id gets the legacy form too. If w1 sorts first, the new ids are 1, 2
// and 3. The map is found by joining on the new external id, so that id must be present and unique
// within its workspace. A relation from 5 to 9 then runs from 1 to 3.
constexpr std::uint64_t kRawGraphPart = chained(kRawGraphRebuildSql, kEntityRebuildPart);
// The shape of graph_gap_rules is written three times: in the tables half of the install, in this
// text, and under the work name in the rebuild. A new column or a changed CHECK has to go into all
// three, and into both column lists of the rebuild's copy, or the shape of the table would depend
// on which script made it.
constexpr std::uint64_t kGapRulesPart = chained(kGraphGapRulesCreateSql, kRawGraphPart);
// The guard works through a SELECT that gives either one row or none. If some rule has a NULL
// workspace_id it inserts 1, which breaks CHECK (must_be_zero = 0) and stops the script; if none
// has, nothing is inserted and the guard is dropped. It stands before the first DROP, so a refusal
// leaves graph_gap_rules as it was. The rule_id values are copied unchanged, so evaluations and
// events still find their rules. Dropping the old table while they refer to it needs foreign key
// enforcement off.
constexpr std::uint64_t kGapRulesRebuildPart = chained(kGraphGapRulesRebuildSql, kGapRulesPart);
// A new fingerprint shows only that some text differs; it alters no table. This text consists of
// IF NOT EXISTS statements, so where the two tables already exist their columns and CHECK lists
// stay as they were created. Allowing another value in to_state, for instance, would need a
// rebuild script that copies the rows, as graph_gap_rules has, besides the edit in this text and
// in the install script. A new index, by contrast, does reach existing files when the statement
// runs.
constexpr std::uint64_t kRuleEventsPart =
    chained(kGraphRuleEvaluationEventsCreateSql, kGapRulesRebuildPart);
// Take workspaces 'w1' and 'w1:eu' and an artifact with scope 'w1:eu:plan' and no workspace. Its
// first 3 characters are 'w1:' and its first 6 are 'w1:eu:', so both match, and ordering by length
// picks 'w1:eu'. Scope 'w10:x' does not match 'w1', since its first 3 characters are 'w10'; the
// added colon prevents that. A NULL scope matches nothing, so such an artifact trips the guard
// before any table is renamed. The events table is created first if absent, because the rename
// that follows needs one.
constexpr std::uint64_t kArtifactsPart = chained(kAnswerArtifactsRebuildSql, kRuleEventsPart);
constexpr std::uint64_t kSeedCheckPart = chained(kProjectionTypeSeedRowsHeldSql, kArtifactsPart);

} // namespace

// The last link stands for the whole chain, because each link was computed from the one before. A
// script added later needs a link of its own at the end, and this constant must then name that
// link; otherwise edits to the new text would leave the value as it is. The generated column and
// constraint lists are not hashed themselves: what counts here is the install script they are
// generated from. The value is computed at compile time, so reading it costs no hashing when the
// program runs.
constexpr std::uint64_t kSchemaTextsFingerprint = kSeedCheckPart;

} // namespace sqlite_schema
