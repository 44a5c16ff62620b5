// The business extraction envelope: the one JSON document that carries a model's business graph
// (entities, relations, aliases, entity-document and entity-chunk links, relation properties)
// from the model answer through the sanitiser and the batch merge to the apply step, which
// writes it into the raw graph tables of one workspace in one transaction, or not at all.
//
// The envelope names entities and relations by external ids only; database ids never appear in
// it. A model's answer is outside input: it is brought into shape by the sanitiser, merged across
// batches, checked field by field and written, with every failure rolled back.
//
// Everything here is a pure function of its arguments apart from the apply step and the coverage
// report (which use the database) and the diagnostic lines. The readers, the writer, the
// sanitiser and the summary keep no state and may run on any thread; the merge and the apply run
// on the main thread only.
#pragma once

#include "base/json_reader.hpp"
#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace json_writer {
class Writer;
}

namespace tool {

// ---------------------------------------------------------------------------------------------
// The envelope and its rows

struct BusinessEntityRow {
    std::string external_id;
    std::string entity_type;
    std::string name;
    double confidence = 1.0;
    // Any JSON value; an object by contract. Absent and null both mean none.
    std::optional<json_reader::Value> metadata_json;
};

struct BusinessRelationRow {
    std::string external_id;
    std::string edge_type;
    std::string source_external_id;
    std::string target_external_id;
    std::optional<std::string> valid_from;
    std::optional<std::string> valid_to;
    double confidence = 1.0;
    std::optional<json_reader::Value> metadata_json;
};

struct BusinessAliasRow {
    std::string entity_external_id;
    std::string term;
    double confidence = 1.0;
};

struct BusinessEntityDocumentRow {
    std::string entity_external_id;
    // Signed as read; the apply step refuses a negative one.
    std::int64_t doc_id = 0;
    std::optional<std::string> role;
    std::optional<std::string> evidence_kind;
    double confidence = 1.0;
};

struct BusinessEntityChunkRow {
    std::string entity_external_id;
    std::int64_t doc_id = 0;
    // Signed as read; the apply step refuses one outside 0..4294967295.
    std::int64_t chunk_index = 0;
    std::optional<std::string> role;
    std::optional<std::string> evidence_kind;
    double confidence = 1.0;
};

struct BusinessRelationPropertyRow {
    std::string relation_external_id;
    std::optional<std::string> property_key;
    std::optional<std::string> property_name;
    std::optional<std::string> value_type;
    std::optional<std::string> value_text;
    std::optional<double> value_number;
    std::optional<std::int64_t> value_integer;
    std::optional<json_reader::Value> value_json;
    std::optional<std::int64_t> ref_doc_id;
    std::optional<std::string> currency;
};

// The six lists in their JSON order.
struct BusinessExtractionEnvelope {
    std::vector<BusinessEntityRow> entities_raw;
    std::vector<BusinessRelationRow> relations_raw;
    std::vector<BusinessAliasRow> entity_aliases_raw;
    std::vector<BusinessEntityDocumentRow> entity_documents_raw;
    std::vector<BusinessEntityChunkRow> entity_chunks_raw;
    std::vector<BusinessRelationPropertyRow> relation_properties_raw;
};

// ---------------------------------------------------------------------------------------------
// Reading, writing, summary

// Reads an envelope from text: exactly one JSON object, unknown members skipped at every level,
// a repeated member refused (DuplicateField). Field rules: texts are strings or arrays of byte
// values; reals and integers are numbers or strings holding one; 42.0 reads as integer 42, 42.5
// is InvalidNumber, out of the signed 64-bit range is Overflow; a real too large for a double is
// Overflow; the strings "nan" and "inf" (any case, optionally signed) read as non-finite reals.
// Raises UnexpectedToken, DuplicateField, MissingField, InvalidNumber, Overflow,
// InvalidCharacter and the JSON reader's syntax errors. One bad row fails the whole envelope.
BusinessExtractionEnvelope readBusinessExtractionEnvelope(std::string_view text);

// The same rules on an already parsed tree (whose members are unique already).
BusinessExtractionEnvelope readBusinessExtractionEnvelopeValue(const json_reader::Value& root);

// A JSON value of an envelope (a sanitised model answer, a metadata or value field) as compact
// JSON, written the way `writeBusinessExtractionEnvelope` writes reals: a number spelt with a
// fraction or an exponent (or "-0") that is finite as a double goes out in the shortest
// positional form (2.50 as 2.5, 1E2 as 100); integers and numbers too large for a double keep
// their text. Both roads of the live extraction write their envelope values through this.
void writeEnvelopeTree(json_writer::Writer& w, const json_reader::Value& value);

// One compact JSON object, no line feed: the six lists always present, every member of every
// row present (null when absent), reals in the shortest positional form (1.0 as 1), non-finite
// reals as the strings "nan", "inf" and "-inf", texts that are not UTF-8 as byte arrays.
std::string writeBusinessExtractionEnvelope(const BusinessExtractionEnvelope& envelope);

struct BusinessExtractionSummary {
    std::uint64_t entities = 0;
    std::uint64_t relations = 0;
    std::uint64_t entity_documents = 0;
};

// The element counts of the three lists; 0 for a list that is absent or not an array, all three
// 0 for a text that does not parse or whose root is not an object. Never fails.
BusinessExtractionSummary summarizeBusinessExtractionEnvelope(std::string_view text) noexcept;

// "entities=E relations=R entity_documents=D json_chars=N", the detail of the "llm_done" and
// "merge_done" progress lines; N is the length in bytes of the counted text.
std::string businessExtractionSummaryDetail(const BusinessExtractionSummary& summary,
                                            std::uint64_t json_chars);

// ---------------------------------------------------------------------------------------------
// Sanitising a model's answer

// Rewrites a parsed model answer in place so that the reader accepts it: a root that is not an
// object becomes {}; absent lists are added; alternative member names are copied to the
// canonical ones; defaults are filled; values are coerced to the types the records need;
// missing relation ids are built as "<edge>:<source>-><target>"; unusable entity, relation and
// link rows are removed by moving the last row into their place. Only OutOfMemory escapes.
void sanitizeBusinessExtractionEnvelopeValue(json_reader::Value& value);

// Parses `text` (one JSON value, repeated members refused), sanitises it and writes it back as
// compact JSON. Raises the parse errors.
std::string sanitizeBusinessExtractionJson(std::string_view text);

// Parses, sanitises and reads an envelope. Raises the parse and reader errors.
BusinessExtractionEnvelope parseBusinessExtractionEnvelopeJson(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Merging batch envelopes

// Where the merge reports an unreadable part. Tests redirect both.
struct BusinessMergeDiagnostics {
    // Directory of the dump files.
    std::string dump_dir = "/tmp";
    // Descriptor of the progress line.
    int progress_fd = 2;
};

// Reads every part (in batch order) with `parseBusinessExtractionEnvelopeJson`, then merges:
// entities and relations keyed by external id (byte for byte), the last row winning but kept at
// the place of the id's first appearance; aliases, links and properties concatenated in batch
// order. Returns the merged envelope written by `writeBusinessExtractionEnvelope`.
//
// A part that cannot be read stops the merge before anything is merged: its text is dumped, byte
// for byte, into a new file "<dump_dir>/loomcore-merge-fail-batch<i>-XXXXXX.json" (i from 0, the
// X's made unique; created exclusively with mode 0600 and never through a symbolic link), then
// the progress line "merge_parse_failed" at batch i+1 of the part count is written with the
// detail "merge_parse_failed err=<Name> json_chars=<bytes> dump=<path>" and the read error is
// raised. A dump that cannot be written is skipped ("dump=" then names the template); a progress
// line that cannot be written raises WriteFailed instead.
std::string mergeBusinessExtractionEnvelopes(std::span<const std::string> parts,
                                             const BusinessMergeDiagnostics& diagnostics = {});

// ---------------------------------------------------------------------------------------------
// Applying an envelope to the raw graph

struct BusinessExtractionApplyOptions {
    std::string_view workspace_id;
    std::string_view collection_id;
    std::string_view ontology_id;
    // The envelope text that is applied and handed back as the result.
    std::string_view json;
    // The expected-coverage contract text.
    std::optional<std::string_view> expected_json;
};

// The number of rows of each list, all of which were written.
struct BusinessExtractionApplySummary {
    std::uint64_t entities = 0;
    std::uint64_t relations = 0;
    std::uint64_t aliases = 0;
    std::uint64_t entity_documents = 0;
    std::uint64_t entity_chunks = 0;
    std::uint64_t relation_properties = 0;
};

enum class BusinessRelationEndpointSide : std::uint8_t { source = 0, target = 1 };

namespace business_sql {
inline constexpr std::string_view kEntityTypes =
    "SELECT entity_type FROM ontology_entity_types WHERE ontology_id = ?1 ORDER BY entity_type";
inline constexpr std::string_view kSourceEndpointType =
    "SELECT source_entity_type FROM ontology_edge_types WHERE ontology_id = ?1 AND edge_type = "
    "?2 LIMIT 1";
inline constexpr std::string_view kTargetEndpointType =
    "SELECT target_entity_type FROM ontology_edge_types WHERE ontology_id = ?1 AND edge_type = "
    "?2 LIMIT 1";
inline constexpr std::string_view kEntityTypeCounts =
    "SELECT entity_type, COUNT(*) FROM entities_raw WHERE workspace_id = ?1 GROUP BY entity_type";
} // namespace business_sql

// Writes the envelope text `opts.json` (read without sanitising) into the raw graph tables inside
// the caller's open transaction; never begins, commits or rolls back. Entity types are inferred
// from the external id where the rule says so and checked against the ontology's entity types
// (the "invalid_entity_type" failure line, then InvalidEntityType); seven edge names become
// "contains"; a relation endpoint known nowhere becomes a placeholder entity (confidence at most
// 0.4). Refused before any write of the row: an empty entity, relation or endpoint external id,
// a negative doc_id or ref_doc_id, a chunk_index out of 32-bit range, a property without key,
// an unknown value type (InvalidArguments); a non-finite confidence or value_number
// (InvalidNumber); a link to a document or chunk that is not in this workspace's collection, an
// alias or link to an unknown entity, a property of an unknown relation (NotFound). Raises the
// reader's and the record operations' errors too. No statement cache is used.
BusinessExtractionApplySummary
applyBusinessExtractionEnvelopeImpl(const facet_sqlite::Database& db,
                                    const BusinessExtractionApplyOptions& opts);

// "BEGIN IMMEDIATE" (the write lock first, so a lock held elsewhere is waited for as long as the
// busy timeout allows), the apply, then "COMMIT"; on InvalidEntityType a plain rollback, on any
// other apply error the "apply_failed" line and a rollback; the error is raised after either.
// On a connection in autocommit mode, the checks the apply makes before its first write run first
// without a transaction: a refusal among them is raised (with its line) without the write lock
// being asked for, and an envelope with no rows, which writes nothing, runs `before_commit` and
// returns the empty summary without a transaction. Inside an open transaction: ExecFailed.
// `before_commit`, when given, runs after the apply and before "COMMIT" (for work that must fail
// the apply when it fails, such as writing its result out); what it raises rolls the apply back
// and is raised as it is, without the "apply_failed" line.
BusinessExtractionApplySummary
applyBusinessExtractionEnvelope(const facet_sqlite::Database& db,
                                const BusinessExtractionApplyOptions& opts,
                                const std::function<void()>& before_commit = {});

// Compares the workspace's entity counts per type with the contract's "counts" and writes one
// "COVERAGE_GAP_JSON=" line to `fd` when some fall short. A contract that is not an object or has
// no "counts" object writes nothing; a count that is not a number, is negative or does not fit
// 64 bits unsigned is skipped; a real count is truncated. Raises the JSON reader's errors, the
// count query's errors and WriteFailed.
void writeCoverageGapReport(const facet_sqlite::Database& db, std::string_view workspace_id,
                            std::string_view contract_text, int fd = 2);

// "units" -> "unit" and the other plural keys of the contract; any other key unchanged.
std::string_view expectedKeyToEntityType(std::string_view key) noexcept;

// A placeholder's display name: separators "-", "/", ":" and "_" become one space (none at the
// start) and capitalise the next letter.
std::string humanizeExternalId(std::string_view external_id);

// One of the seven container edge names -> "contains"; any other name unchanged.
std::string_view normalizeBusinessEdgeType(std::string_view edge_type) noexcept;

// The type an external id imposes ("shared_space_", "shared_equipment_", "household_" with a
// name holding "Household"), or none.
std::optional<std::string_view> inferEntityTypeFromExternalId(std::string_view external_id,
                                                              std::string_view name) noexcept;

} // namespace tool
