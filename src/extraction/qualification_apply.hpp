// The qualification envelope, the JSON document in which facet values are proposed for the
// documents and chunks of one collection, and its application: every assignment is checked
// against the allowed facets and the collection's documents and chunks and written to
// facet_assignments_raw, all of them or none. The first failing assignment rolls the whole
// application back; a disallowed facet is also reported on standard error as
// "QUALIFICATION_APPLY_FAILURE_JSON=" and one JSON object.
//
// Single-threaded per connection, like every store operation.
#pragma once

#include "store/facet_sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qualification_apply {

struct QualificationAssignmentRow {
    std::string target_kind = "doc";
    std::uint64_t doc_id = 0;
    std::optional<std::uint32_t> chunk_index;
    std::optional<std::string> ontology_id;
    std::string namespace_;
    std::string dimension;
    std::string value;
    std::optional<std::uint32_t> value_id;
    double weight = 1.0;
    std::optional<std::string> source;

    bool operator==(const QualificationAssignmentRow&) const = default;
};

struct QualificationEnvelope {
    std::vector<QualificationAssignmentRow> assignments;
};

// Reads an envelope: one JSON object, unknown members skipped at every level, a repeated member
// DuplicateField, a missing required member MissingField. Numbers may also be given as strings
// holding a JSON number; the weight must be finite (InvalidNumber otherwise). Raises the JSON
// reader's errors (UnexpectedToken for anything but an object, or a null "assignments").
QualificationEnvelope readQualificationEnvelope(std::string_view json);

// One assignment as a compact JSON object, all ten members in order, absent ones as null.
std::string assignmentJson(const QualificationAssignmentRow& row);
// {"assignments":[...]}.
std::string envelopeJson(const QualificationEnvelope& envelope);

struct ApplyQualificationOptions {
    std::string_view workspace_id;
    std::string_view collection_id;
    // Used for assignments that name no ontology of their own.
    std::string_view ontology_id;
    // The allowed facets, comma-separated "namespace.dimension" ids.
    std::string_view facet_filter;
    // Used for assignments that name no source of their own.
    std::string_view source;
    std::string_view json;
    bool dry_run = false;
};

struct QualificationApplyFailure {
    std::string reason;
    std::uint64_t assignment_index = 0;
    std::string allowed_facets;
    QualificationAssignmentRow row;
    std::string envelope_json;
};

namespace sql {
inline constexpr std::string_view kDocumentExists =
    "SELECT COUNT(*) FROM documents_raw WHERE workspace_id = ?1 AND collection_id = ?2 AND doc_id "
    "= ?3";
inline constexpr std::string_view kChunkExists =
    "SELECT COUNT(*) FROM chunks_raw WHERE workspace_id = ?1 AND collection_id = ?2 AND doc_id = "
    "?3 AND chunk_index = ?4";
} // namespace sql

// Reads the envelope (its errors come before the database is touched), then checks and writes
// every assignment inside one transaction (joined when the caller already holds one). A dry run
// runs every check and writes nothing. Returns the number of accepted assignments. Raises
// InvalidArguments for a disallowed facet (after the failure line), a target kind other than
// "doc" or "chunk", a chunk target without chunk_index and a target missing from the
// collection; the store's errors and WriteFailed otherwise.
std::uint64_t applyQualificationEnvelope(const facet_sqlite::Database& db,
                                         const ApplyQualificationOptions& options);

bool documentOrChunkExists(const facet_sqlite::Database& db, std::string_view workspace_id,
                           std::string_view collection_id, bool chunk, std::uint64_t doc_id,
                           std::uint32_t chunk_index);

std::string qualificationApplyFailureJson(const QualificationApplyFailure& failure);
// "QUALIFICATION_APPLY_FAILURE_JSON=", the object and a line feed on descriptor 2. Raises
// WriteFailed.
void writeQualificationApplyFailure(const QualificationApplyFailure& failure);

} // namespace qualification_apply
